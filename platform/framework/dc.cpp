// Device contexts (CDC, CPaintDC) over a QPainter, and the system metrics they draw with.
#include "afximpl.h"

#include <QPainter>

BOOL CDC::DrawIcon(int x, int y, HICON hIcon) {
    if (!m_hDC || !m_hDC->painter || !hIcon)
        return FALSE;
    const QImage* image = hIcon->ImageFor(GetSystemMetrics(SM_CXICON));
    if (!image)
        return FALSE;
    m_hDC->painter->drawImage(QPoint(x, y), *image);
    return TRUE;
}

CPaintDC::CPaintDC(CWnd* pWnd) {
    AfxWindowImpl* impl = pWnd ? pWnd->Impl() : nullptr;
    // Outside a paint event Qt refuses to paint on a widget: the context stays empty.
    if (!impl || !impl->widget || !impl->painting)
        return;
    m_hDC = new AfxDC;
    m_hDC->painter = new QPainter(impl->widget);
}

CPaintDC::~CPaintDC() {
    if (!m_hDC)
        return;
    delete m_hDC->painter;
    delete m_hDC;
}

int GetSystemMetrics(int nIndex) {
    switch (nIndex) {
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    default:
        return 0;
    }
}
