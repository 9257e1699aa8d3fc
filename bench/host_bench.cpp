// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The host's own cost: extract_to end to end on each input, and within it
// the verification of the staged tree (verify_staged_tree), which walks the
// whole tree once more before it is promoted. The walk is timed on the tree
// just put in place, as extract_to runs it: right after the helper, with the
// tree's inodes as warm as they are then.
//
//   host_bench --helper PATH --inputs LIST --scratch DIR [--rounds N] [--class many]
//   host_bench --compare --helper PATH --inputs LIST --scratch DIR [--rounds N] [--class large]
//
// LIST is make-inputs' inputs.list; only accepted inputs of the class given
// (every class when none) are run.
//
// --compare: the whole host against the helper alone, interleaved round by
// round: run_helper on the archive itself into a new staging directory (the
// helper alone, as bench/durability runs it), then extract_to with the
// archive as its own snapshot under a read lease, then extract_to while
// this process holds the archive open for writing, so that no lease can be
// taken and it is copied into the work directory as before leases; each
// followed, untimed, by the removal of its tree and a sync. Medians of wall
// time, each host's ratio to the helper alone, and the peak resident size
// of this process and of the helpers it ran (getrusage).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <cstring>
#include <sys/resource.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/host.h"

namespace {

using clock_type = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

double milliseconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

bool remove_below(const std::string& scratch, const std::string& leaf)
{
    const int parent = open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool removed = velmora::remove_tree_at(parent, leaf.c_str());
    close(parent);
    sync();
    return removed;
}

// The accepted inputs of make-inputs' list (of the class given, or every
// class for an empty one) whose archive is there, with its size.
struct listed_input {
    std::string name;
    std::string archive;
    std::uint64_t size = 0;
};

std::vector<listed_input> accepted_inputs(const std::string& inputs, const std::string& wanted_class)
{
    std::vector<listed_input> found;
    std::ifstream list(inputs);
    std::string line;
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        std::string name, input_class, format, expect, archive, tree;
        fields >> name >> input_class >> format >> expect >> archive >> tree;
        if (expect != "accept" || (!wanted_class.empty() && input_class != wanted_class))
            continue;
        struct stat archive_status{};
        if (stat(archive.c_str(), &archive_status) != 0)
            continue;
        found.push_back({name, archive, static_cast<std::uint64_t>(archive_status.st_size)});
    }
    return found;
}

int compare(const std::string& helper, const std::string& inputs, const std::string& scratch,
            const std::string& wanted_class, int rounds)
{
    std::printf("| input | archive (MiB) | helper alone (ms) | velmora-extract, leased (ms) | ratio | "
                "velmora-extract, copied (ms) | ratio |\n"
                "|---|---:|---:|---:|---:|---:|---:|\n");
    int failures = 0;
    for (const auto& [name, archive, size] : accepted_inputs(inputs, wanted_class)) {
        std::vector<double> alone, leased, copied;
        for (int round = 0; round < rounds && failures == 0; ++round) {
            velmora::helper_options options;
            options.helper = helper;
            const std::string staging = "staging-" + std::to_string(round);
            if (mkdir((scratch + "/" + staging).c_str(), 0700) != 0) {
                ++failures;
                break;
            }
            auto start = clock_type::now();
            velmora::result r = velmora::run_helper(options, archive, scratch + "/" + staging);
            alone.push_back(milliseconds_since(start));
            failures += r.outcome != velmora::status::extracted;
            failures += !remove_below(scratch, staging);

            for (const bool lease : {true, false}) {
                // A writer's descriptor, held open, keeps the archive from being leased.
                const int writer = lease ? -1 : open(archive.c_str(), O_WRONLY | O_CLOEXEC);
                if (!lease && writer < 0) {
                    ++failures;
                    break;
                }
                const std::string leaf = name + (lease ? "-leased-" : "-copied-") + std::to_string(round);
                start = clock_type::now();
                r = velmora::extract_to(options, archive, scratch + "/" + leaf);
                (lease ? leased : copied).push_back(milliseconds_since(start));
                if (writer >= 0)
                    close(writer);
                if (r.outcome != velmora::status::extracted) {
                    std::fprintf(stderr, "%s: %s (%s)\n", name.c_str(), velmora::status_name(r.outcome),
                                 r.detail.c_str());
                    ++failures;
                }
                failures += !remove_below(scratch, leaf);
            }
        }
        const double h = median(alone);
        const double l = median(leased);
        const double c = median(copied);
        std::printf("| %s | %.1f | %.0f | %.0f | %.2f | %.0f | %.2f |\n", name.c_str(),
                    static_cast<double>(size) / 1048576.0, h, l, h > 0 ? l / h : 0.0, c,
                    h > 0 ? c / h : 0.0);
    }
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("\nPeak resident size: this process (the host) %.1f MiB, the largest helper %.1f MiB.\n",
                static_cast<double>(self.ru_maxrss) / 1024.0, static_cast<double>(children.ru_maxrss) / 1024.0);
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string helper;
    std::string inputs;
    std::string scratch;
    std::string wanted_class;
    int rounds = 5;
    // --compare comes first; the options after it are read as without it.
    const bool comparing = argc > 1 && std::strcmp(argv[1], "--compare") == 0;
    if (comparing) {
        ++argv;
        --argc;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--helper")
            helper = value;
        else if (option == "--inputs")
            inputs = value;
        else if (option == "--scratch")
            scratch = value;
        else if (option == "--rounds")
            rounds = std::atoi(value.c_str());
        else if (option == "--class")
            wanted_class = value;
    }
    if (helper.empty() || inputs.empty() || scratch.empty() || rounds < 1) {
        std::fputs("usage: host_bench [--compare] --helper PATH --inputs LIST --scratch DIR [--rounds N] [--class C]\n",
                   stderr);
        return 64;
    }
    if (comparing)
        return compare(helper, inputs, scratch, wanted_class, rounds);

    velmora::helper_options options;
    options.helper = helper;
    std::printf("| input | entries | extract_to (ms) | verification (ms) | share |\n|---|---|---|---|---|\n");
    int failures = 0;
    for (const auto& [name, archive, archive_size] : accepted_inputs(inputs, wanted_class)) {
        std::vector<double> whole;
        std::vector<double> verification;
        std::uint64_t entries = 0;
        for (int round = 0; round < rounds; ++round) {
            const std::string destination = scratch + "/" + name + "-" + std::to_string(round);
            const auto start = clock_type::now();
            const velmora::result r = velmora::extract_to(options, archive, destination);
            whole.push_back(milliseconds_since(start));
            if (r.outcome != velmora::status::extracted) {
                std::fprintf(stderr, "%s: %s (%s)\n", name.c_str(), velmora::status_name(r.outcome), r.detail.c_str());
                ++failures;
                break;
            }
            entries = r.totals.entries;
            const int staged = open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const char* rule = nullptr;
            const auto walk = clock_type::now();
            const bool sound = velmora::verify_staged_tree(staged, r.totals, archive_size, rule);
            verification.push_back(milliseconds_since(walk));
            close(staged);
            if (!sound) {
                std::fprintf(stderr, "%s: %s\n", name.c_str(), rule);
                ++failures;
            }
            const int parent = open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const std::string leaf = destination.substr(destination.rfind('/') + 1);
            if (!velmora::remove_tree_at(parent, leaf.c_str()))
                ++failures;
            close(parent);
            sync();
        }
        const double w = median(whole);
        const double v = median(verification);
        std::printf("| %s | %llu | %.1f | %.2f | %.1f %% |\n", name.c_str(), static_cast<unsigned long long>(entries), w,
                    v, w > 0 ? 100.0 * v / w : 0.0);
    }
    return failures == 0 ? 0 : 1;
}
