// A program of the framework's own start-up that shows the open-file dialog once and prints
// what the user reads on it: what the translation tests run in a locale of their choice.
#include "afxtest.h"
#include "afxwin.h"

#include <QAbstractItemModel>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPushButton>
#include <QTreeView>

#include <cstdio>

namespace {
void Print(const char* what, const QString& text) {
    std::printf("%s=%s\n", what, text.toUtf8().constData());
}

class CFileDialogApp : public CWinApp {
public:
    BOOL InitInstance() override {
        afxtest::SetModalHandler([](const afxtest::ModalInfo& info) {
            auto* dialog = qobject_cast<QFileDialog*>(info.widget);
            auto* buttons = dialog ? dialog->findChild<QDialogButtonBox*>() : nullptr;
            auto* files = dialog ? dialog->findChild<QTreeView*>() : nullptr;
            if (buttons && files && files->model()) {
                Print("open", buttons->button(QDialogButtonBox::Open)->text());
                Print("cancel", buttons->button(QDialogButtonBox::Cancel)->text());
                Print("size", files->model()->headerData(1, Qt::Horizontal).toString());
                Print("folder", dialog->directory().absolutePath());
            }
            afxtest::Answer(info);
        });
        CFileDialog files(TRUE, "umx", "*.umx", OFN_FILEMUSTEXIST, "UMX files (*.umx)|*.umx||");
        files.DoModal();
        std::fflush(stdout);
        return FALSE;
    }
};
CFileDialogApp theApp;
} // namespace
