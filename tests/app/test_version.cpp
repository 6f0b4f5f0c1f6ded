// The version record, read back: its numbers and texts are the project's version, which the
// build writes into it.
#include "res/version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Splits the project's version string into four numbers and compares them with the file and
// product versions in g_versionRecord, both as numbers and as text.
struct Version {
    unsigned short part[4];
};

Version ProjectVersion() {
    Version v{};
    unsigned a = 0, b = 0, c = 0, d = 0;
    // A failed expectation does not stop the test; parts that were not read stay 0 and are
    // compared as such.
    EXPECT_EQ(std::sscanf(TUNVANE_PROJECT_VERSION, "%u.%u.%u.%u", &a, &b, &c, &d), 4)
        << "the project's version has four parts: " << TUNVANE_PROJECT_VERSION;
    v.part[0] = (unsigned short)a;
    v.part[1] = (unsigned short)b;
    v.part[2] = (unsigned short)c;
    v.part[3] = (unsigned short)d;
    return v;
}

TEST(VersionRecord, CarriesTheProjectsVersion) {
    const VersionRecord& r = g_versionRecord;
    const Version v = ProjectVersion();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.fileVersion[i], v.part[i]);
        EXPECT_EQ(r.productVersion[i], v.part[i]);
    }
    const std::string text = std::to_string(v.part[0]) + ", " + std::to_string(v.part[1]) + ", " +
                             std::to_string(v.part[2]) + ", " + std::to_string(v.part[3]);
    EXPECT_EQ(r.fileVersionText, text);
    EXPECT_EQ(r.productVersionText, text);
}

} // namespace
