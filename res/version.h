// The program's version record.
#ifndef TUNVANE_VERSION_H
#define TUNVANE_VERSION_H

// Holds the version resource as plain data that any code can read through one constant object.
// Numbers and texts are stored separately, and nothing here derives one from the other, so both
// have to be set to agree.
struct VersionRecord {
    unsigned short fileVersion[4];
    unsigned short productVersion[4];
    unsigned long fileFlagsMask;
    unsigned long fileFlags;
    const char* os;
    const char* fileType;
    const char* stringBlock; // language and code page
    unsigned short language; // translation entry
    unsigned short codePage;
    const char* companyName;
    const char* fileDescription;
    const char* fileVersionText;
    const char* internalName;
    const char* legalTrademarks;
    const char* originalFilename;
    const char* productName;
    const char* productVersionText;
};

extern const VersionRecord g_versionRecord;

#endif
