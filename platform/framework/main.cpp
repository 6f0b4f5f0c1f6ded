// The program's entry point: all of start-up is the framework's AfxWinMain.
#include "afxwin.h"

int main(int argc, char** argv) {
    return AfxWinMain(argc, argv);
}
