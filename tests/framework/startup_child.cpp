// A program of the framework's own start-up with an application object that does nothing:
// what the process tests run to see how the framework's main begins and ends.
#include "afxwin.h"

namespace {
class CStartupApp : public CWinApp {
public:
    BOOL InitInstance() override { return FALSE; }
};
CStartupApp theApp;
} // namespace
