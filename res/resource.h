// Identifiers of the program's resources, controls and timer.
#ifndef TUNVANE_RESOURCE_H
#define TUNVANE_RESOURCE_H

// Numbers shared by the dialog templates and the code behind them, so that a control laid out in
// one is found by the other under the same value.
#define IDD_PLAYER_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_AMBIENT 1000
#define IDC_AMBIENT2 1001
#define IDC_DEATH 1002
#define IDC_COMBAT 1003
#define IDC_CONVERSATION 1004
#define IDC_OPEN 1005
#define IDC_PAUSE 1006
#define IDC_FILE_NAME 1007
#define IDC_PLAY 1008
#define IDC_STOP 1009
#define IDC_DEVICE 1010
#define IDC_OUTRO 1011
#define IDC_MUSIC_NAME 1012
#define IDC_MUSIC_POS 1013
#define IDC_RESET_NOTES 1015

#define IDT_POSITION 3549

#endif
