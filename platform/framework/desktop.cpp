// The desktop's side of the main window: files to open that wait for it, dropped files,
// the media controls it names and what they show.
#include "afximpl.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace {
// A single slot, not a queue: a second request made before delivery replaces the first.
std::optional<std::string> g_pendingFile;
bool g_pendingRaise = false;
// Set while DeliverPending runs, because opening a file may show a message box whose event loop
// can fire another delivery.
bool g_delivering = false;

// Returns the main window only when it is on screen and no modal dialog or box is up; null tells
// callers to wait or to drop the request.
CWnd* FreeMainWindow() {
    CWnd* main = AfxGetMainWnd();
    QWidget* widget = main && main->Impl() ? main->Impl()->widget.data() : nullptr;
    if (!widget || !widget->isVisible() || afximpl::InModal())
        return nullptr;
    return main;
}

// A zero timer runs from the event loop, after the caller has returned. Before the application
// object exists nothing is scheduled, but the request stays stored, and CDialog::DoModal schedules
// a delivery once its window is shown.
void ScheduleDelivery() {
    if (QCoreApplication::instance())
        QTimer::singleShot(0, QCoreApplication::instance(), &afximpl::DeliverPending);
}

// An id of 0 means that no such control was named, and counts as disabled.
bool Enabled(CWnd* main, int id) {
    CWnd* control = id ? main->GetDlgItem(id) : nullptr;
    return control && control->IsWindowEnabled();
}

// A control that is not a button makes qobject_cast give null, which counts as unchecked.
bool Checked(CWnd* main, int id) {
    CWnd* control = id ? main->GetDlgItem(id) : nullptr;
    auto* button =
        control ? qobject_cast<QAbstractButton*>(control->Impl()->widget.data()) : nullptr;
    return button && button->isChecked();
}

// Only the first file is opened, so the list is read no further than it: a list of
// megabytes costs no more than one line.
std::vector<std::string> DroppedFiles(const QMimeData* mime) {
    if (!mime || !mime->hasFormat(QStringLiteral("text/uri-list")))
        return {};
    // The list's own bytes: a name that is not UTF-8 would not survive QUrl.
    QByteArray list = mime->data(QStringLiteral("text/uri-list"));
    return afximpl::LocalFilesFromUriList(std::string_view(list.constData(), size_t(list.size())),
                                          1);
}
} // namespace

std::vector<std::string> afximpl::LocalFilesFromUriList(std::string_view list, std::size_t most) {
    std::vector<std::string> files;
    while (!list.empty() && files.size() < most) {
        std::size_t end = list.find('\n');
        std::string_view line = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        if (std::optional<std::string> path = LocalPathFromUri(line))
            files.push_back(std::move(*path));
    }
    return files;
}

void afximpl::RequestOpen(const std::string& path) {
    g_pendingFile = path;
    ScheduleDelivery();
}

void afximpl::RequestRaise() {
    g_pendingRaise = true;
    ScheduleDelivery();
}

// Hands stored requests to the main window, the raise before the file so that any message box
// appears over a visible window. While the window is not free it returns with the requests
// untouched, so a later call can still deliver them.
void afximpl::DeliverPending() {
    if (g_delivering)
        return;
    CWnd* main = FreeMainWindow();
    if (!main)
        return;
    g_delivering = true;
    if (g_pendingRaise) {
        g_pendingRaise = false;
        QWidget* widget = main->Impl()->widget;
        if (widget->isMinimized())
            widget->showNormal();
        widget->raise();
        widget->activateWindow();
    }
    if (g_pendingFile) {
        // The slot is emptied before opening. A request that arrives while the file opens then
        // stays in it, where clearing afterwards would lose it.
        std::string path = std::move(*g_pendingFile);
        g_pendingFile.reset();
        if (CWinApp* app = AfxGetApp())
            app->OpenDocumentFile(path.c_str());
    }
    g_delivering = false;
    // One that came while the file opened (from inside its message box, say).
    if (g_pendingFile || g_pendingRaise)
        ScheduleDelivery();
}

// Sends a media command in the layout of WM_APPCOMMAND: the high word of lParam holds command and
// device, the low word the held keys, here none. Unlike a file to open, a command that finds the
// window busy is dropped, not stored.
void afximpl::SendAppCommand(int command, int device) {
    CWnd* main = FreeMainWindow();
    if (!main)
        return;
    main->SendMessage(WM_APPCOMMAND, reinterpret_cast<WPARAM>(main),
                      LPARAM(MAKELONG(0, WORD(command | device))));
}

afximpl::MediaState afximpl::ReadMediaState() {
    MediaState state;
    CWnd* main = AfxGetMainWnd();
    const AfxMediaControls* media = main && main->Impl() ? main->Impl()->media.get() : nullptr;
    if (!media)
        return state;
    if (media->hasState) {
        // Play and pause mean something whenever there is a music, whichever button is on.
        const int status = media->state.nStatus;
        state.canPlay = state.canPause = status != AFX_MEDIA_NONE;
        state.canStop = status == AFX_MEDIA_PLAYING || status == AFX_MEDIA_PAUSED;
        state.status = status == AFX_MEDIA_PLAYING  ? MediaState::Playing
                       : status == AFX_MEDIA_PAUSED ? MediaState::Paused
                                                    : MediaState::Stopped;
        state.volume = media->state.dVolume;
        state.length = status != AFX_MEDIA_NONE ? media->state.llLength : -1;
    } else {
        state.canPlay = Enabled(main, media->play);
        state.canPause = Enabled(main, media->pause);
        state.canStop = Enabled(main, media->stop);
        // Pause and Stop turn the same controls off: only the last click tells them apart.
        if (state.canPause)
            state.status = MediaState::Playing;
        else if (state.canPlay && media->lastTransport == media->pause)
            state.status = MediaState::Paused;
    }
    // None checked (after an open that did not take, say) is a place before the first and
    // after the last: next and previous then enter the list at its ends.
    const int count = int(media->tracks.size());
    int checked = -1;
    for (int i = 0; i < count && checked < 0; ++i)
        if (Checked(main, media->tracks[size_t(i)]))
            checked = i;
    const int next = checked < 0 ? 0 : checked + 1;
    const int previous = checked < 0 ? count - 1 : checked - 1;
    state.canNext = next < count && Enabled(main, media->tracks[size_t(next)]);
    state.canPrevious = previous >= 0 && Enabled(main, media->tracks[size_t(previous)]);
    if (CWnd* file = media->file ? main->GetDlgItem(media->file) : nullptr;
        file && file->Impl()->textSet) {
        state.hasFile = true;
        state.file = file->Impl()->rawText;
        state.fileSerial = int(file->Impl()->textSerial);
    }
    if (CWnd* title = media->title ? main->GetDlgItem(media->title) : nullptr;
        title && title->Impl()->textSet)
        state.title = FromUtf8(title->Impl()->rawText.c_str());
    // A music without a name still has one on the desktop: its file's.
    if (state.title.isEmpty() && state.hasFile)
        state.title = QFileInfo(FromUtf8(state.file.c_str())).completeBaseName();
    return state;
}

// ---------------------------------------------------------------------------------------------

void CWnd::DragAcceptFiles(BOOL bAccept) {
    // Has no effect until the dialog's widget exists, so call it from OnInitDialog or later.
    if (QWidget* w = m_pImpl->widget)
        w->setAcceptDrops(bAccept != FALSE);
}

// The handler writes the position through the pointer in lParam while the message is being sent.
// If there is no reported state, or nobody handles the message, the result is 0.
LONGLONG afximpl::ReadMediaPosition() {
    CWnd* main = AfxGetMainWnd();
    LONGLONG position = 0;
    if (main && main->Impl() && main->Impl()->media && main->Impl()->media->hasState)
        main->SendMessage(WM_QUERYMEDIAPOSITION, 0, reinterpret_cast<LPARAM>(&position));
    return position;
}

// The pointer in lParam is to this call's own argument, so a handler must read the value and not
// keep the address. A modal dialog does not hold this back, unlike SendAppCommand.
void afximpl::SendMediaVolume(double volume) {
    CWnd* main = AfxGetMainWnd();
    if (main && main->Impl() && main->Impl()->media)
        main->SendMessage(WM_SETMEDIAVOLUME, 0, reinterpret_cast<LPARAM>(&volume));
}

void CWnd::SetMediaState(const AFX_MEDIA_STATE* pState) {
    AfxMediaControls* media = m_pImpl->media.get();
    if (!media || !pState)
        return;
    if (pState->bJumped)
        afximpl::MediaSeeked();
    const AFX_MEDIA_STATE& old = media->state;
    if (media->hasState && old.nStatus == pState->nStatus && old.dVolume == pState->dVolume &&
        old.llLength == pState->llLength)
        return;
    media->state = *pState;
    media->state.bJumped = FALSE;
    media->hasState = true;
    afximpl::MediaStateChanged();
}

// Replaces the whole set, or removes it when given null. The state reported earlier and the last
// transport click belong to the old object and go with it. Controls are marked by looking them up,
// so the dialog must already be built.
void CWnd::SetMediaControls(const AFX_MEDIA_CONTROLS* pControls) {
    // Only changes to the controls named here can change what the desktop shows.
    for (const auto& control : m_pImpl->controls)
        control->Impl()->mediaShown = false;
    if (!pControls) {
        m_pImpl->media.reset();
    } else {
        auto media = std::make_unique<AfxMediaControls>();
        media->play = pControls->nIDPlay;
        media->pause = pControls->nIDPause;
        media->stop = pControls->nIDStop;
        // The ids are copied, so the caller's array need not outlive the call.
        if (pControls->pnIDTracks && pControls->nTrackCount > 0)
            media->tracks.assign(pControls->pnIDTracks,
                                 pControls->pnIDTracks + pControls->nTrackCount);
        media->title = pControls->nIDTitle;
        media->file = pControls->nIDFile;
        for (int id : media->tracks)
            if (CWnd* control = GetDlgItem(id))
                control->Impl()->mediaShown = true;
        for (int id : {media->play, media->pause, media->stop, media->title, media->file})
            if (CWnd* control = id ? GetDlgItem(id) : nullptr)
                control->Impl()->mediaShown = true;
        m_pImpl->media = std::move(media);
    }
    afximpl::MediaStateChanged();
}

// Index 0xFFFFFFFF asks for the number of files. Without a buffer the result is the name's length
// in bytes, without the terminator, so a caller needs one byte more. With a buffer it is the count
// copied: "song.mod" into 5 bytes gives "song" and 4.
UINT DragQueryFile(HDROP hDrop, UINT iFile, LPTSTR lpszFile, UINT cch) {
    if (!hDrop)
        return 0;
    if (iFile == 0xFFFFFFFFu)
        return UINT(hDrop->files.size());
    if (iFile >= hDrop->files.size())
        return 0;
    const std::string& file = hDrop->files[iFile];
    if (lpszFile && cch > 0) {
        std::size_t n = std::min<std::size_t>(file.size(), cch - 1);
        std::memcpy(lpszFile, file.data(), n);
        lpszFile[n] = '\0';
        return UINT(n);
    }
    return UINT(file.size());
}

void DragFinish(HDROP hDrop) {
    // The framework owns the drop; finished, it names no file any more.
    if (hDrop)
        hDrop->files.clear();
}

void AfxDialogWidget::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* mime = event->mimeData();
    if (afximpl::InModal() || !mime || !mime->hasFormat(QStringLiteral("text/uri-list")))
        m_dropHasFile = false;
    else if (afximpl::DropReaderActive())
        // Read ahead at the drop, off this thread: the drag is taken on the list's type, and
        // the drop on its files. Reading it here would keep the window from answering while
        // a long list crosses.
        m_dropHasFile = true;
    else
        // The list is fetched from the source once per drag, here: every move would fetch it
        // anew, and a long one would stall the window at each.
        m_dropHasFile = !DroppedFiles(mime).empty();
    afximpl::NoteDragOffersUriList(m_dropHasFile);
    if (m_dropHasFile)
        event->acceptProposedAction();
    else
        event->ignore();
}

void AfxDialogWidget::dragMoveEvent(QDragMoveEvent* event) {
    if (m_dropHasFile && !afximpl::InModal())
        event->acceptProposedAction();
    else
        event->ignore();
}

void AfxDialogWidget::dropEvent(QDropEvent* event) {
    std::optional<std::vector<std::string>> read = afximpl::TakeDroppedFiles();
    std::vector<std::string> files = read ? std::move(*read) : DroppedFiles(event->mimeData());
    if (afximpl::InModal() || files.empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // Handled once the drag has ended: opening may put up a message box, which must not
    // run inside the drag source's exchange.
    QPointer<AfxDialogWidget> self(this);
    CWnd* wnd = m_wnd;
    QTimer::singleShot(0, this, [self, wnd, files] {
        if (!self || afximpl::InModal())
            return;
        AfxDrop drop{files};
        wnd->WindowProc(WM_DROPFILES, reinterpret_cast<WPARAM>(&drop), 0);
    });
}

// ---------------------------------------------------------------------------------------------

BOOL CWinApp::ProcessShellCommand(CCommandLineInfo& rCmdInfo) {
    // The file is only stored here, which allows this call before the main window exists. TRUE
    // therefore does not mean that the file was opened.
    if (rCmdInfo.m_nShellCommand == CCommandLineInfo::FileOpen && !rCmdInfo.m_strFileName.IsEmpty())
        afximpl::RequestOpen(rCmdInfo.m_strFileName.Str());
    return TRUE;
}

// The base class opens nothing. DeliverPending ignores the result, so an application that
// overrides this must report failures itself.
BOOL CWinApp::OpenDocumentFile(LPCTSTR) {
    return FALSE;
}
