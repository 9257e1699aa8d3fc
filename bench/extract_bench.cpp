// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Runs the helper and the common archivers on the same inputs, round by
// round, and prints the medians as a Markdown table with the goals checked.
//
//     extract_bench --helper PATH --probe PATH --inputs LIST --scratch DIR
//                   [--rounds N] [--probe-rounds N]
//
// LIST has one input a line: NAME CLASS FORMAT EXPECT ARCHIVE TREE, where
// CLASS is large, many or small (under 100 entries, not large), FORMAT is 7z,
// rar4 or rar5, EXPECT is accept or refuse (what the helper must do; every
// other tool must extract), and TREE the directory the archive was made
// from. Every run gets a fresh 0700 staging directory in DIR, is checked for
// its exit status and, when it extracts, for the tree it left (paths, kinds,
// sizes and CRC-32 of contents); then the tree is removed and the file
// system synced, untimed, so that no run pays for the previous one's
// write-back. Wall time is the monotonic clock around fork and wait; CPU
// (user + system) and peak RSS come from wait4 for that child alone.
//
// The helper, bsdtar, or bsdtar + sync failing, or any tree mismatching, is
// fatal (exit 1). 7zz and unar that cannot read an input in the first
// (untimed) round are reported as n/a for it.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// One measurement of one tool. run fills it for a single process, one_run adds the processes of a
// tool together (times summed, memory as the larger peak), and main collects the results per tool
// and reduces them to medians. It starts at zero so that one_run can accumulate into it.
struct sample {
    double wall_ms = 0;
    double cpu_ms = 0;
    double rss_mib = 0;
};

// ok means exit status 0 and nothing more. A run that is expected to refuse has to be judged by
// status, because its correct exit status is 2 and ok is then false.
struct outcome {
    bool ok = false;
    int status = -1;
    sample s;
};

double now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Ends the whole benchmark, for failures that leave nothing to measure. std::exit flushes stdout,
// so tables already printed are kept.
[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "extract_bench: %s\n", what.c_str());
    std::exit(1);
}

// Runs argv with stdout to out_path and stderr to err_path.
outcome run(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path)
{
    // The pointers refer into the caller's argv strings, which outlive the exec. The list is built
    // before fork and closed with the null pointer that execvp needs to find its end.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The clock starts before fork, so process creation and exec count towards wall time for every
    // tool alike.
    const double start = now_ms();
    const pid_t pid = fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        // The child leaves through _exit, not exit, so that it does not flush its copy of the
        // parent's unwritten stdio buffers and print them twice. A tool that is not installed also
        // ends here with 127, which the parent reports as an ordinary exit status.
        if (out < 0 || err < 0 || in < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        die("wait4 failed");
    outcome o;
    o.s.wall_ms = now_ms() - start;
    // User and system time are added, seconds scaled up and microseconds scaled down to
    // milliseconds: 1 s and 250000 us give 1250 ms.
    o.s.cpu_ms = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    // Linux reports ru_maxrss in KiB, hence one division by 1024 for MiB. main multiplies by the
    // same factor when it stores the probe's peak in KiB.
    o.s.rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // A death by signal is folded into the status the way shells do it, so signal 9 becomes 137.
    // It can then be mistaken neither for success nor for the helper's refusal status 2.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.ok = o.status == 0;
    return o;
}

// ---- trees

std::vector<std::string>* walk_into = nullptr;
// nftw hands its callback no user pointer, so walk_entry gets its output vector and the length of
// the root path through these two globals. manifest sets both before each walk, which means two
// walks must not overlap.
std::size_t walk_root_length = 0;

// Turns one visited path into one manifest line of kind, size, CRC and relative path. A non-zero
// return stops nftw and makes manifest fail, so an unreadable file ends the benchmark and does not
// pass as a difference between trees.
int walk_entry(const char* path, const struct stat* st, int type, FTW*)
{
    // Skips the root itself, which has no relative name. An empty directory therefore gives an
    // empty manifest, which the check on refused runs relies on.
    if (std::strlen(path) <= walk_root_length)
        return 0;
    // Cuts off the root and the slash after it: with root /s/staging, the path /s/staging/a/b
    // becomes a/b. Trees under different roots can then be compared line by line.
    const std::string rel = path + walk_root_length + 1;
    char line[64];
    if (type == FTW_D || type == FTW_DP) {
        walk_into->push_back("d 0 0 " + rel);
        return 0;
    }
    // Anything that is neither a directory nor a regular file, such as a symbolic link, is
    // recorded as "?" with its path. Its contents or target are not read, but it still differs
    // from a file or directory of the same name.
    if (type != FTW_F || !S_ISREG(st->st_mode)) {
        walk_into->push_back("? 0 0 " + rel);
        return 0;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Static, so the 1 MiB buffer is allocated once and reused for every file. Its size also keeps
    // each read count well within zlib's uInt.
    static std::vector<unsigned char> buffer(1 << 20);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
    }
    close(fd);
    // The size comes from stat and the CRC from the bytes read. The CRC is padded to eight hex
    // digits, so equal files give identical text.
    std::snprintf(line, sizeof line, "f %lld %08lx ", static_cast<long long>(st->st_size), crc);
    walk_into->push_back(line + rel);
    return 0;
}

std::vector<std::string> manifest(const std::string& root)
{
    std::vector<std::string> out;
    walk_into = &out;
    walk_root_length = root.size();
    // FTW_PHYS reports links as links and does not follow them, so the walk stays inside the root
    // and sees what the tool really created. Up to 16 directories are held open at once.
    if (nftw(root.c_str(), walk_entry, 16, FTW_PHYS) != 0)
        die("cannot walk " + root);
    // nftw visits entries in whatever order the directory returns them, which can differ between
    // two extractions of the same archive. Sorting makes the vector comparison in one_run
    // independent of that.
    std::sort(out.begin(), out.end());
    return out;
}

// First pass of remove_tree. An archive may leave directories without write permission, and
// entries in them could not be unlinked. A failed chmod is not reported here; if it matters,
// remove_entry fails afterwards.
int open_up(const char* path, const struct stat*, int type, FTW*)
{
    if (type == FTW_D)
        chmod(path, 0700);
    return 0;
}

// Needs the FTW_DEPTH walk, which visits a directory after its contents and reports it as FTW_DP.
// By then it is empty and rmdir can succeed.
int remove_entry(const char* path, const struct stat*, int type, FTW*)
{
    return (type == FTW_DP ? rmdir(path) : unlink(path)) == 0 ? 0 : -1;
}

void remove_tree(const std::string& root)
{
    // The order of the two walks matters: permissions are opened from the top down first, then
    // entries are deleted from the bottom up. The || runs the second walk only if the first
    // succeeded.
    if (nftw(root.c_str(), open_up, 16, FTW_PHYS) != 0 || nftw(root.c_str(), remove_entry, 16, FTW_PHYS | FTW_DEPTH) != 0)
        die("cannot remove " + root);
}

void sync_fs(const std::string& dir)
{
    // syncfs flushes the whole file system that holds dir, so any descriptor on it will do and a
    // read-only one on the directory is enough.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || syncfs(fd) != 0)
        die("syncfs failed on " + dir);
    close(fd);
}

// ---- the disk

// Seconds per file to create a 2 KiB file, fsync it and close it: the cost
// the helper pays per file over an extractor that leaves write-back to the
// system. The median of five batches, after one batch of warm-up.
double fsync_cost_ms(const std::string& scratch, double& without_ms)
{
    const std::string dir = scratch + "/fsync-probe";
    constexpr int per_batch = 200;
    char data[2048];
    std::memset(data, 'x', sizeof data);
    std::vector<double> with;
    std::vector<double> without;
    // Even batches fsync each file and odd ones do not, so slow drift of the disk falls on both
    // kinds. Batches 0 and 1 are the warm-up of each kind; the ten left give five values each, and
    // index 2 of the sorted five is the median.
    for (int batch = 0; batch < 12; ++batch) {
        const bool sync_each = batch % 2 == 0;
        if (mkdir(dir.c_str(), 0700) != 0)
            die("mkdir fsync-probe");
        const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        const double start = now_ms();
        for (int i = 0; i < per_batch; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%04d", i);
            // O_EXCL insists on a new file, so that creation is part of what is measured. It holds
            // because the directory is removed after each batch.
            const int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 || write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data)
                || (sync_each && fsync(fd) != 0) || close(fd) != 0)
                die("fsync probe failed");
        }
        // The time is taken before the removal and the sync below, so cleaning up is not charged
        // to the files.
        const double per_file = (now_ms() - start) / per_batch;
        close(dfd);
        if (batch >= 2)
            (sync_each ? with : without).push_back(per_file);
        remove_tree(dir);
        sync_fs(scratch);
    }
    std::sort(with.begin(), with.end());
    std::sort(without.begin(), without.end());
    without_ms = without[without.size() / 2];
    return with[with.size() / 2];
}

// ---- tools

struct input {
    // The six fields stand in the order of the columns in the list file, and read_inputs fills
    // them by position. Reordering them would silently swap values, since they are all strings.
    std::string name, klass, format, expect, archive, tree;
    // The manifest of the source tree, computed once by main before any timing. entries counts all
    // its lines, directories included, while files counts regular files, the ones charged an fsync
    // in the goals.
    std::vector<std::string> expected;
    std::size_t entries = 0, files = 0;
};

// The helper as it runs (reader threads where the archive allows them) and
// with one reader forced, as tests do.
enum tool_id { t_helper, t_bsdtar, t_bsdtar_sync, t_7zz_1, t_7zz_mt, t_unar, t_helper_1, tool_count };
const char* const tool_names[tool_count] = {"helper", "bsdtar -xf", "bsdtar + sync -f", "7zz x -mmt1", "7zz x (mt)",
                                            "unar", "helper, one reader"};

struct config {
    std::string helper, probe, inputs, scratch;
    int rounds = 5;
    int probe_rounds = 3;
};

bool applies(tool_id t, const input& in)
{
    if (t == t_7zz_1 || t == t_7zz_mt)
        return in.format == "7z"; // Debian's 7zz has no RAR codec
    return true;
}

std::vector<std::vector<std::string>> commands(tool_id t, const config& c, const input& in, const std::string& staging)
{
    switch (t) {
    case t_helper: return {{c.helper, "--extract", in.archive, staging}};
    case t_bsdtar: return {{"bsdtar", "-xf", in.archive, "-C", staging}};
    case t_bsdtar_sync: return {{"bsdtar", "-xf", in.archive, "-C", staging}, {"sync", "-f", staging}};
    case t_7zz_1: return {{"7zz", "x", "-y", "-bd", "-bso0", "-bsp0", "-mmt1", "-o" + staging, in.archive}};
    case t_7zz_mt: return {{"7zz", "x", "-y", "-bd", "-bso0", "-bsp0", "-mmt=on", "-o" + staging, in.archive}};
    case t_unar: return {{"unar", "-q", "-D", "-o", staging, in.archive}};
    case t_helper_1: return {{"env", "VELMORA_HELPER_READERS=1", c.helper, "--extract", in.archive, staging}};
    default: return {};
    }
}

std::string make_staging(const config& c)
{
    const std::string staging = c.scratch + "/staging";
    // mkdir fails if the directory exists, so a run cannot start on top of an earlier run's files.
    // The chmod restores owner bits that the umask may have removed.
    if (mkdir(staging.c_str(), 0700) != 0 || chmod(staging.c_str(), 0700) != 0)
        die("cannot make " + staging + ": " + std::strerror(errno));
    return staging;
}

// One checked run. Returns false when the tool failed or the tree is wrong;
// why holds the reason.
bool one_run(tool_id t, const config& c, const input& in, sample& s, std::string& why)
{
    const std::string staging = make_staging(c);
    const std::string out = c.scratch + "/stdout", err = c.scratch + "/stderr";
    s = {};
    bool ok = true;
    const bool helper = t == t_helper || t == t_helper_1;
    const bool refuse = helper && in.expect == "refuse";
    for (const auto& argv : commands(t, c, in, staging)) {
        const outcome o = run(argv, out, err);
        s.wall_ms += o.s.wall_ms;
        s.cpu_ms += o.s.cpu_ms;
        s.rss_mib = std::max(s.rss_mib, o.s.rss_mib);
        if (refuse ? o.status != 2 : !o.ok) {
            ok = false;
            why = argv[0] + " exited " + std::to_string(o.status);
            break;
        }
    }
    if (ok && helper && !refuse) {
        char line[256] = {};
        FILE* f = std::fopen(out.c_str(), "r");
        if (f == nullptr || std::fgets(line, sizeof line, f) == nullptr
            || std::strncmp(line, "{\"version\":1,\"entries\":", 23) != 0) {
            ok = false;
            why = "no summary line";
        }
        if (f != nullptr)
            std::fclose(f);
    }
    if (ok && !refuse && manifest(staging) != in.expected) {
        ok = false;
        why = "extracted tree differs";
    }
    if (ok && refuse && !manifest(staging).empty()) {
        ok = false;
        why = "refused run left entries";
    }
    remove_tree(staging);
    sync_fs(c.scratch);
    return ok;
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count averages the middle
// pair: 1, 2, 3, 10 gives 2.5. No samples give NAN, as for a tool that cannot read the input.
double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Splits each blank-separated word at its first "=", so "total=12.5" becomes total with 12.5, and
// skips words without one. A file that cannot be opened gives an empty map.
std::map<std::string, double> parse_probe(const std::string& path)
{
    std::map<std::string, double> out;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return out;
    char word[256];
    while (std::fscanf(f, "%255s", word) == 1) {
        char* eq = std::strchr(word, '=');
        if (eq != nullptr) {
            *eq = '\0';
            out[word] = std::atof(eq + 1);
        }
    }
    std::fclose(f);
    return out;
}

std::vector<input> read_inputs(const std::string& path)
{
    std::vector<input> inputs;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        die("cannot read " + path);
    char a[256], b[64], cf[64], d[64], e[4096], g[4096];
    // Each width is one less than its buffer, leaving room for the terminator. Fields end at white
    // space, so names and paths in the list cannot contain blanks.
    while (std::fscanf(f, "%255s %63s %63s %63s %4095s %4095s", a, b, cf, d, e, g) == 6)
        inputs.push_back({a, b, cf, d, e, g, {}, 0, 0});
    std::fclose(f);
    return inputs;
}

const char* verdict(bool ok) { return ok ? "met" : "**MISSED**"; }

} // namespace

int main(int argc, char** argv)
{
    config c;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--helper") c.helper = v;
        else if (k == "--probe") c.probe = v;
        else if (k == "--inputs") c.inputs = v;
        else if (k == "--scratch") c.scratch = v;
        else if (k == "--rounds") c.rounds = std::atoi(v.c_str());
        else if (k == "--probe-rounds") c.probe_rounds = std::atoi(v.c_str());
        else die("unknown option " + k);
    }
    if (c.helper.empty() || c.probe.empty() || c.inputs.empty() || c.scratch.empty() || c.rounds < 1)
        die("usage: extract_bench --helper PATH --probe PATH --inputs LIST --scratch DIR [--rounds N]");

    std::vector<input> inputs = read_inputs(c.inputs);
    for (input& in : inputs) {
        in.expected = manifest(in.tree);
        in.entries = in.expected.size();
        in.files = static_cast<std::size_t>(std::count_if(in.expected.begin(), in.expected.end(),
                                                          [](const std::string& s) { return s[0] == 'f'; }));
    }

    double plain_ms = 0;
    const double fsync_ms = fsync_cost_ms(c.scratch, plain_ms);
    std::printf("Per-file create + 2 KiB write + fsync + close on this disk: **%.3f ms** "
                "(%.3f ms without the fsync). %d timed rounds per tool, medians; %ld CPUs online.\n\n",
                fsync_ms, plain_ms, c.rounds, sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);

    std::vector<std::string> goals;
    bool helper_failed = false;
    for (const input& in : inputs) {
        bool usable[tool_count];
        std::string unusable[tool_count];
        std::vector<double> wall[tool_count], cpu[tool_count], rss[tool_count];
        // Round 0 is untimed: it checks every tool and warms the page cache.
        for (int round = 0; round <= c.rounds; ++round) {
            for (int t = 0; t < tool_count; ++t) {
                const auto id = static_cast<tool_id>(t);
                if (round == 0)
                    usable[t] = applies(id, in);
                if (round == 0 && !usable[t])
                    unusable[t] = "format not supported";
                if (!usable[t])
                    continue;
                sample s;
                std::string why;
                if (!one_run(id, c, in, s, why)) {
                    if (round == 0 && (id == t_7zz_1 || id == t_7zz_mt || id == t_unar)) {
                        usable[t] = false;
                        unusable[t] = why;
                        continue;
                    }
                    std::fprintf(stderr, "extract_bench: %s on %s, round %d: %s\n", tool_names[t], in.name.c_str(),
                                 round, why.c_str());
                    helper_failed = true;
                    goto next_input;
                }
                if (round > 0) {
                    wall[t].push_back(s.wall_ms);
                    cpu[t].push_back(s.cpu_ms);
                    rss[t].push_back(s.rss_mib);
                }
            }
        }
        {
            // The probe build, in its own rounds after the timed ones.
            std::vector<std::map<std::string, double>> probes;
            for (int round = 0; round < c.probe_rounds; ++round) {
                const std::string staging = make_staging(c);
                const outcome o = run({c.probe, in.archive, staging}, c.scratch + "/probe", c.scratch + "/stderr");
                probes.push_back(parse_probe(c.scratch + "/probe"));
                // The probe runs confined like the helper and cannot ask for
                // its own usage; its parent's wait4 tells.
                probes.back()["maxrss_kib"] = o.s.rss_mib * 1024.0;
                remove_tree(staging);
                sync_fs(c.scratch);
            }
            auto probe = [&](const std::string& key) {
                std::vector<double> v;
                for (const auto& p : probes)
                    v.push_back(p.count(key) != 0 ? p.at(key) : 0.0);
                return median(v);
            };

            std::printf("### %s (%s, %s, %zu entries, %zu files, helper must %s)\n\n", in.name.c_str(),
                        in.format.c_str(), in.klass.c_str(), in.entries, in.files, in.expect.c_str());
            std::printf("| tool | wall ms | CPU ms | peak RSS MiB |\n|---|---:|---:|---:|\n");
            double mw[tool_count], mc[tool_count], mr[tool_count];
            for (int t = 0; t < tool_count; ++t) {
                mw[t] = median(wall[t]);
                mc[t] = median(cpu[t]);
                mr[t] = median(rss[t]);
                if (!usable[t])
                    std::printf("| %s | n/a: %s | | |\n", tool_names[t], unusable[t].c_str());
                else
                    std::printf("| %s | %.0f | %.0f | %.1f |\n", tool_names[t], mw[t], mc[t], mr[t]);
            }
            std::printf("\nHelper / bsdtar: wall %.2f, CPU %.2f, RSS %+.1f MiB. Helper / (bsdtar + sync): wall %.2f.\n\n",
                        mw[0] / mw[1], mc[0] / mc[1], mr[0] - mr[1], mw[0] / mw[2]);

            const double envelope = probe("envelope"), names = probe("names"), extract = probe("extract");
            const double prechecks = envelope + names;
            const double registry = probe("extract.registry");
            std::printf("Helper breakdown (probe build, median of %d, ms): total %.1f; confinement %.3f; envelope walk %.1f; "
                        "name audit %.1f (of which pread %.1f, header decode %.1f); "
                        "extraction %.1f: decode %.1f, next header %.1f, path policy %.1f, registry %.1f, create %.1f, "
                        "write %.1f, write-back requests %.1f, fsync %.1f, reader close %.1f. Probe peak RSS %.1f MiB.\n\n",
                        c.probe_rounds, probe("total"), probe("confine"), envelope, names, probe("names.pread"),
                        probe("names.decode") + probe("names.next_header"), extract, probe("extract.decode"),
                        probe("extract.next_header"), probe("extract.path_policy"), registry, probe("extract.create"),
                        probe("extract.write"), probe("extract.write_back"), probe("extract.fsync"), probe("extract.reader_close"),
                        probe("maxrss_kib") / 1024.0);

            const std::string n = in.name;
            char line[512];
            if (in.expect == "accept") {
                // RAR inputs have no name audit; their walks are held to 30 ms whatever their size.
                const bool rar = in.format != "7z";
                if (in.klass == "large") {
                    const double precheck_limit = rar ? 30 : 0.03 * mw[0];
                    std::snprintf(line, sizeof line, "%s: CPU %.0f <= 1.05 x bsdtar %.0f: %s; wall %.0f <= 1.05 x bsdtar+sync %.0f: %s; "
                                  "pre-checks %.1f ms <= %.1f: %s", n.c_str(), mc[0], mc[1], verdict(mc[0] <= 1.05 * mc[1]),
                                  mw[0], mw[2], verdict(mw[0] <= 1.05 * mw[2]), prechecks, precheck_limit,
                                  verdict(prechecks <= precheck_limit));
                } else {
                    const double allowed = (mw[1] + static_cast<double>(in.files) * fsync_ms) * 1.10;
                    std::snprintf(line, sizeof line, "%s: wall %.0f <= (bsdtar %.0f + %zu x %.3f) x 1.1 = %.0f: %s; CPU %.0f <= bsdtar %.0f + 250: %s; "
                                  "pre-checks %.1f ms <= 30: %s", n.c_str(), mw[0], mw[1], in.files, fsync_ms, allowed,
                                  verdict(mw[0] <= allowed), mc[0], mc[1], verdict(mc[0] <= mc[1] + 250), prechecks,
                                  verdict(prechecks <= 30));
                }
                goals.push_back(line);
                // The durable run against bsdtar followed by a sync, just as durable.
                const double durable_factor = in.klass == "large" ? 1.00 : 1.25;
                std::snprintf(line, sizeof line, "%s: wall %.0f <= %.2f x bsdtar+sync %.0f (durability): %s", n.c_str(),
                              mw[0], durable_factor, mw[2], verdict(mw[0] <= durable_factor * mw[2]));
                goals.push_back(line);
                // Reader threads: no slower than one reader (within the noise of
                // runs of the same code, which the inputs without threads show), within
                // 1.10 x its CPU, and on the non-solid 7-Zip input at or below 7zz's threads.
                std::snprintf(line, sizeof line, "%s: wall %.0f <= 1.10 x one reader %.0f: %s; CPU %.0f <= 1.10 x one reader %.0f: %s",
                              n.c_str(), mw[0], mw[t_helper_1], verdict(mw[0] <= mw[t_helper_1] * 1.10),
                              mc[0], mc[t_helper_1], verdict(mc[0] <= 1.10 * mc[t_helper_1]));
                goals.push_back(line);
                if (usable[t_7zz_mt] && n.find("nonsolid") != std::string::npos) {
                    std::snprintf(line, sizeof line, "%s: wall %.0f <= 7zz x (mt) %.0f: %s", n.c_str(), mw[0],
                                  mw[t_7zz_mt], verdict(mw[0] <= mw[t_7zz_mt]));
                    goals.push_back(line);
                }
                const double rss_room = in.entries < 100 ? 8 : 48;
                std::snprintf(line, sizeof line, "%s: RSS %.1f <= bsdtar %.1f + %.0f MiB: %s; registry %.1f ms <= 50: %s; CPU %.2f s < 15: %s",
                              n.c_str(), mr[0], mr[1], rss_room, verdict(mr[0] <= mr[1] + rss_room), registry,
                              verdict(registry <= 50), mc[0] / 1e3, verdict(mc[0] < 15000));
                goals.push_back(line);
            } else {
                std::snprintf(line, sizeof line, "%s: refused in %.0f ms wall, %.0f ms CPU (bsdtar extracts it in %.0f ms)",
                              n.c_str(), mw[0], mc[0], mw[1]);
                goals.push_back(line);
            }
        }
        std::fflush(stdout);
    next_input:;
    }

    std::printf("### Goals\n\n");
    for (const std::string& g : goals)
        std::printf("- %s\n", g.c_str());
    return helper_failed ? 1 : 0;
}
