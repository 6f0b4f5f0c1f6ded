// The six sections of a music, one row each: what the window's buttons, the next and previous
// of the desktop's media controls, the export menu, the command line and the export's names
// all read.
#ifndef TUNVANE_SECTIONS_H
#define TUNVANE_SECTIONS_H

#include "afxwin.h"

#include "playback/bassmodx.h"

#define SECTION_COUNT BASSMODX_SECTIONS

struct SECTIONENTRY {
    LPCTSTR pszCaption; // as its button shows it, without the mnemonic: "Ambient #2"
    WORD wOrder;        // the order its button plays from
    int nButton;        // its button's id
};

// In the buttons' place from the top: the index is that place, and a user's number for the
// section ("--section 3", "<music> - 3 Ambient #2.flac") is the index plus one. The buttons'
// ids do not follow that place (IDC_AMBIENT2 comes before IDC_DEATH).
extern const SECTIONENTRY g_sections[SECTION_COUNT];

// The place of a button's section, -1 for a button that is none.
int SectionOfButton(int nButton);
// The order a section's button plays: the table's row of that button.
WORD SectionOrderOfButton(int nButton);

#endif
