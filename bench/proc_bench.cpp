// SPDX-License-Identifier: MIT
// Whole-process timer: runs commands the way users run them, alternating them
// over several rounds, and reports median wall time, median CPU time and the
// peak resident set size of each (the kernel's ru_maxrss of the child).
//
//   proc_bench [--rounds N] [--timeout SECONDS] [--csv FILE] [--title TEXT] [--no-total] JOBFILE
//
// JOBFILE has one job per line, fields separated by tabs:
//   label  bytes  stdin  stdout  cwd  program  argument...
// "-" means /dev/null for stdin and stdout and the current folder for cwd;
// bytes (the uncompressed size, or 0) turns wall time into MB/s. A label
// "ROW:COLUMN" places the job in the printed table; rows and columns keep the
// order of their first appearance; --no-total leaves out the TOTAL row, for
// tables whose rows are not parts of one whole. Commands are not run through
// a shell. A program written "!TEXT" is not run: the cell shows TEXT (e.g.
// "!n/a").
//
// The exit status is 1 when any job could not be measured (not run, failed,
// killed, timed out), a job line is malformed or the CSV cannot be written;
// each such job is named on standard error.
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Job {
    std::string label, row, column, in, out, cwd;
    double bytes = 0;
    std::vector<std::string> argv;
    std::vector<double> wall, cpu;
    long maxRssKiB = 0;
    std::string status = "ok";
};

std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> f;
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return f;
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A job that outlives --timeout is killed; its cell then reads "timeout".
pid_t runningChild = 0;
volatile sig_atomic_t timedOut = 0;

void on_alarm(int)
{
    timedOut = 1;
    if (runningChild > 0) kill(runningChild, SIGKILL);
}

double seconds_of(const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; }

// Runs one job once; records its times and peak RSS, or why it failed.
void run_once(Job &job, unsigned timeoutSeconds)
{
    std::vector<char *> args;
    for (std::string &a : job.argv) args.push_back(a.data());
    args.push_back(nullptr);

    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        job.status = "fork failed";
        return;
    }
    if (pid == 0) {
        if (job.cwd != "-" && chdir(job.cwd.c_str()) != 0) _exit(126);
        int in = open(job.in == "-" ? "/dev/null" : job.in.c_str(), O_RDONLY);
        int out = open(job.out == "-" ? "/dev/null" : job.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        close(in);
        close(out);
        execvp(args[0], args.data());
        _exit(127);
    }
    runningChild = pid;
    timedOut = 0;
    if (timeoutSeconds > 0) alarm(timeoutSeconds);
    int st = 0;
    rusage ru{};
    pid_t got;
    do got = wait4(pid, &st, 0, &ru);
    while (got < 0 && errno == EINTR);
    alarm(0);
    runningChild = 0;
    if (got < 0) {
        job.status = "wait failed";
        return;
    }
    if (timedOut) {
        job.status = "timeout";
        return;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (WIFSIGNALED(st)) {
        job.status = "signal " + std::to_string(WTERMSIG(st));
        return;
    }
    int code = WEXITSTATUS(st);
    if (code != 0) {
        job.status = code == 127 ? "not found" : "exit " + std::to_string(code);
        return;
    }
    job.wall.push_back(wall);
    job.cpu.push_back(seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime));
    job.maxRssKiB = std::max(job.maxRssKiB, static_cast<long>(ru.ru_maxrss));
}

std::string fmt(const char *f, double v)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 3;
    unsigned timeoutSeconds = 0;
    const char *csv = nullptr;
    std::string title = "Whole processes";
    bool totals = true;
    const char *jobfile = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--csv" && i + 1 < argc)
            csv = argv[++i];
        else if (a == "--timeout" && i + 1 < argc)
            timeoutSeconds = static_cast<unsigned>(std::max(0, std::atoi(argv[++i])));
        else if (a == "--title" && i + 1 < argc)
            title = argv[++i];
        else if (a == "--no-total")
            totals = false;
        else
            jobfile = argv[i];
    }
    if (!jobfile) {
        std::fprintf(
            stderr,
            "usage: proc_bench [--rounds N] [--timeout S] [--csv FILE] [--title T] [--no-total] JOBFILE\n");
        return 2;
    }
    FILE *f = std::fopen(jobfile, "r");
    if (!f) {
        std::fprintf(stderr, "proc_bench: cannot read %s\n", jobfile);
        return 2;
    }
    std::vector<Job> jobs;
    int badLines = 0;
    char line[8192];
    while (std::fgets(line, sizeof line, f)) {
        std::string s = line;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (s.empty() || s[0] == '#') continue;
        std::vector<std::string> fld = split_tabs(s);
        if (fld.size() < 6) {
            std::fprintf(stderr, "proc_bench: bad job line: %s\n", s.c_str());
            ++badLines;
            continue;
        }
        Job j;
        j.label = fld[0];
        size_t colon = j.label.rfind(':');
        j.row = colon == std::string::npos ? j.label : j.label.substr(0, colon);
        j.column = colon == std::string::npos ? "" : j.label.substr(colon + 1);
        j.bytes = std::atof(fld[1].c_str());
        j.in = fld[2];
        j.out = fld[3];
        j.cwd = fld[4];
        j.argv.assign(fld.begin() + 5, fld.end());
        if (!j.argv[0].empty() && j.argv[0][0] == '!')
            j.status = j.argv[0].substr(1);  // not run; the caller says why
        jobs.push_back(j);
    }
    std::fclose(f);

    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    for (int r = 0; r < rounds; ++r)
        for (Job &j : jobs)
            if (j.status == "ok") run_once(j, timeoutSeconds);

    std::vector<std::string> rows, cols;
    std::map<std::pair<std::string, std::string>, const Job *> cell;
    for (const Job &j : jobs) {
        if (std::find(rows.begin(), rows.end(), j.row) == rows.end()) rows.push_back(j.row);
        if (std::find(cols.begin(), cols.end(), j.column) == cols.end()) cols.push_back(j.column);
        cell[{j.row, j.column}] = &j;
    }

    // A TOTAL row adds wall times and bytes, and takes the largest RSS, over
    // the rows where the column ran everywhere.
    auto table = [&](const char *what, auto value, auto total) {
        std::printf("\n%s: %s\n%-26s", title.c_str(), what, "file");
        for (const std::string &c : cols) std::printf(" %11s", c.c_str());
        std::printf("\n");
        for (const std::string &r : rows) {
            std::printf("%-26s", r.c_str());
            for (const std::string &c : cols) {
                auto it = cell.find({r, c});
                std::string v = it == cell.end()             ? ""
                                : it->second->status != "ok" ? it->second->status
                                                             : value(*it->second);
                std::printf(" %11s", v.c_str());
            }
            std::printf("\n");
        }
        if (rows.size() < 2 || !totals) return;
        std::printf("%s\n%-26s", std::string(26 + 12 * cols.size(), '-').c_str(), "TOTAL");
        for (const std::string &c : cols) {
            std::vector<const Job *> in;
            bool all = true;
            for (const std::string &r : rows) {
                auto it = cell.find({r, c});
                if (it == cell.end()) continue;
                all = all && it->second->status == "ok";
                in.push_back(it->second);
            }
            std::printf(" %11s", all && !in.empty() ? total(in).c_str() : "n/a");
        }
        std::printf("\n");
    };
    table(
        "wall time, median (s)", [](const Job &j) { return fmt("%.3f", median(j.wall)); },
        [](const std::vector<const Job *> &in) {
            double s = 0;
            for (const Job *j : in) s += median(j->wall);
            return fmt("%.3f", s);
        });
    table(
        "CPU time (user + system), median (s)", [](const Job &j) { return fmt("%.3f", median(j.cpu)); },
        [](const std::vector<const Job *> &in) {
            double s = 0;
            for (const Job *j : in) s += median(j->cpu);
            return fmt("%.3f", s);
        });
    bool anyBytes = std::any_of(jobs.begin(), jobs.end(), [](const Job &j) { return j.bytes > 0; });
    if (anyBytes)
        table(
            "MB/s of uncompressed data (wall)",
            [](const Job &j) { return fmt("%.2f", j.bytes / median(j.wall) / 1e6); },
            [](const std::vector<const Job *> &in) {
                double s = 0, b = 0;
                for (const Job *j : in) {
                    s += median(j->wall);
                    b += j->bytes;
                }
                return fmt("%.2f", b / s / 1e6);
            });
    table(
        "peak RSS (MiB)", [](const Job &j) { return fmt("%.1f", j.maxRssKiB / 1024.0); },
        [](const std::vector<const Job *> &in) {
            long m = 0;
            for (const Job *j : in) m = std::max(m, j->maxRssKiB);
            return fmt("%.1f", m / 1024.0);
        });

    bool csvWritten = true;
    if (csv) {
        FILE *o = std::fopen(csv, "w");
        if (!o) {
            std::fprintf(stderr, "proc_bench: cannot write %s\n", csv);
            csvWritten = false;
        } else {
            std::fprintf(o, "row,column,status,rounds,bytes,median_wall_s,median_cpu_s,"
                            "max_rss_kib\n");
            for (const Job &j : jobs) {
                std::fprintf(o, "%s,%s,%s,%zu,%.0f,", j.row.c_str(), j.column.c_str(), j.status.c_str(),
                             j.wall.size(), j.bytes);
                if (j.status == "ok")
                    std::fprintf(o, "%.6f,%.6f,%ld\n", median(j.wall), median(j.cpu), j.maxRssKiB);
                else
                    std::fprintf(o, ",,\n");
            }
            const bool failed = std::ferror(o) != 0;
            if (std::fclose(o) != 0 || failed) {
                std::fprintf(stderr, "proc_bench: cannot write %s\n", csv);
                csvWritten = false;
            }
        }
    }

    int unmeasured = 0;
    for (const Job &j : jobs) {
        if (j.status == "ok") continue;
        std::fprintf(stderr, "proc_bench: %s: not measured: %s\n", j.label.c_str(), j.status.c_str());
        ++unmeasured;
    }
    if (unmeasured > 0) std::printf("\nFAILED: %d jobs above could not be measured\n", unmeasured);
    if (jobs.empty()) std::fprintf(stderr, "proc_bench: no jobs in %s\n", jobfile);
    return unmeasured == 0 && badLines == 0 && csvWritten && !jobs.empty() ? 0 : 1;
}
