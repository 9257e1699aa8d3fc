// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Which helper velmora-extract runs when neither --helper nor
// VELMORA_ARCHIVE_HELPER names one: copies of the built program, laid out as
// a build tree (the helper beside it) and as an installation (the helper in
// ../libexec/velmora), and with no helper anywhere near it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "host/program.h"
#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

enum class placed { nothing, real_helper, fake_helper, directory };

void place(placed what, const std::string& path)
{
    if (what == placed::nothing)
        return;
    fs::create_directories(fs::path(path).parent_path());
    if (what == placed::directory) {
        fs::create_directory(path);
        return;
    }
    fs::copy_file(what == placed::real_helper ? real_helper() : fake_helper(), path);
    fs::permissions(path, fs::perms::owner_all);
}

TEST(HelperLookup, BuildTreeThenInstallationThenConfiguredPath)
{
    struct layout_case {
        const char* name;
        placed beside;  // bin/velmora-archive-helper
        placed libexec; // bin/VELMORA_HELPER_FROM_PROGRAM/velmora-archive-helper
        int status;     // of velmora-extract on a 7-Zip archive
    };
    // The stand-in takes the 7-Zip archive for an unknown command and
    // answers outside the protocol (status 6): that tells which one ran.
    const layout_case cases[] = {
        {"installed", placed::nothing, placed::real_helper, 0},
        {"installed_stand_in", placed::nothing, placed::fake_helper, 6},
        {"beside_comes_first", placed::fake_helper, placed::real_helper, 6},
        {"beside_only", placed::real_helper, placed::nothing, 0},
        {"a_directory_is_not_a_helper", placed::directory, placed::real_helper, 0},
        {"neither", placed::nothing, placed::nothing, 1},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir prefix;
        scratch_dir outputs;
        const std::string bin = prefix / "bin";
        const std::string program = bin + "/velmora-extract";
        fs::create_directory(bin);
        fs::copy_file(extract_program(), program);
        fs::permissions(program, fs::perms::owner_all);
        place(c.beside, bin + "/velmora-archive-helper");
        place(c.libexec, bin + "/" VELMORA_HELPER_FROM_PROGRAM "/velmora-archive-helper");

        const program_run run = run_program({program, fixture_path("extract/nested.7z"), outputs / "out"});
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0) {
            EXPECT_EQ(read_text(outputs / "out/top/sub/a.txt"), "abc");
        }
        struct stat status{};
        if (c.status == 1 && stat(VELMORA_INSTALLED_HELPER, &status) != 0) {
            EXPECT_EQ(run.err, "velmora-extract: cannot start " VELMORA_INSTALLED_HELPER ": No such file or directory\n")
                << "the configured path is the last resort";
        }
    }
}

} // namespace
