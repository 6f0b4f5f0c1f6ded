// Prints the main dialog's template, for the scripts that drive the real window: the
// dialog's size, then each control, one line each, tab-separated, in dialog units:
//
//   dialog  -       -       287 133 Tunvane
//   IDC_OPEN push   93 22   50 13   Open UMX...
//
// Columns: identifier, kind (dialog, push, radio, check, group, static), x y, w h, text.
// The template lives in res/ alone; this reads it as the program registers it.
#include "res/resource.h"

#include "afxwin.h"

#include <cstdio>

namespace {

#define ID_NAME(id)                                                                                \
    { id, #id }
struct IdName {
    int id;
    const char* name;
};
const IdName kIds[] = {
    ID_NAME(IDC_AMBIENT),    ID_NAME(IDC_AMBIENT2),     ID_NAME(IDC_DEATH),
    ID_NAME(IDC_COMBAT),     ID_NAME(IDC_CONVERSATION), ID_NAME(IDC_OPEN),
    ID_NAME(IDC_PAUSE),      ID_NAME(IDC_FILE_NAME),    ID_NAME(IDC_PLAY),
    ID_NAME(IDC_STOP),       ID_NAME(IDC_DEVICE),       ID_NAME(IDC_OUTRO),
    ID_NAME(IDC_MUSIC_NAME), ID_NAME(IDC_MUSIC_POS),    ID_NAME(IDC_RESET_NOTES),
};
#undef ID_NAME

const char* NameOf(int id) {
    for (const IdName& n : kIds)
        if (n.id == id)
            return n.name;
    return "-";
}

const char* KindOf(const DLGITEMTEMPLATEEX& item) {
    if (item.windowClass == AfxControlClass::Static)
        return "static";
    switch (item.style & BS_TYPEMASK) {
    case BS_AUTORADIOBUTTON:
        return "radio";
    case BS_AUTOCHECKBOX:
        return "check";
    case BS_GROUPBOX:
        return "group";
    default:
        return "push";
    }
}

// Texts on one line: the credits hold a line break.
void PrintText(const char* text) {
    for (const char* c = text ? text : ""; *c; ++c)
        std::putchar(*c == '\n' || *c == '\t' ? ' ' : *c);
    std::putchar('\n');
}

} // namespace

int main() {
    const DLGTEMPLATEEX* tmpl = AfxFindDialogTemplate(IDD_PLAYER_DIALOG);
    if (!tmpl) {
        std::fprintf(stderr, "no template %d\n", IDD_PLAYER_DIALOG);
        return 1;
    }
    std::printf("dialog\tdialog\t%d %d\t%d %d\t", tmpl->x, tmpl->y, tmpl->cx, tmpl->cy);
    PrintText(tmpl->caption);
    for (int i = 0; i < tmpl->itemCount; ++i) {
        const DLGITEMTEMPLATEEX& item = tmpl->items[i];
        std::printf("%s\t%s\t%d %d\t%d %d\t", NameOf(item.id), KindOf(item), item.x, item.y,
                    item.cx, item.cy);
        PrintText(item.title);
    }
    return 0;
}
