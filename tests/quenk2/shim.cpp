// SPDX-License-Identifier: MIT
// Injection helper of the program tests, preloaded into quenk2_prog: at one
// chosen call concerning one file of the test's temporary directory it moves
// another name onto that file, makes the call fail, or raises signals, so a
// test can put a rival or a fault at the exact moment it means. Configured
// by the environment:
//
//   QKSHIM_DIR   the test's directory; the helper acts only when the program
//                runs in it and only on plain names inside it
//   QKSHIM_CALL  the kinds of call counted, comma-separated: open (open,
//                fopen), create (an open that may create), fdopen, fclose,
//                stat (stat, lstat), remove (remove, unlink)
//   QKSHIM_FILE  the file the call concerns: the name a path call is given,
//                or the file a descriptor or stream call is on
//   QKSHIM_NTH   which of the counted calls acts (default 1)
//   QKSHIM_WHEN  "before" (default) or "after" the real call
//   QKSHIM_DO    "rename:NAME" moves NAME onto the file; "fail:ERRNO" makes
//                the call fail with that error instead of being made;
//                "signal:A,B" raises the listed signals in turn
//
// When it acts it creates ".shim-fired" in the directory, so a test knows the
// moment came.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Config {
    bool active = false;
    std::string dir, calls, file, action;
    int nth = 1;
    bool after = false;
};

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int (*realOpen)(const char *, int, ...) = real<int (*)(const char *, int, ...)>("open");
int (*realLstat)(const char *, struct stat *) = real<int (*)(const char *, struct stat *)>("lstat");

Config load()
{
    Config c;
    const char *dir = getenv("QKSHIM_DIR");
    const char *calls = getenv("QKSHIM_CALL");
    const char *file = getenv("QKSHIM_FILE");
    const char *action = getenv("QKSHIM_DO");
    if (dir == nullptr || calls == nullptr || file == nullptr || action == nullptr) return c;
    char cwd[4096];
    // Only a test directory, only the program's own working directory, only plain names.
    if (strstr(dir, "/quenk2_test_") == nullptr || getcwd(cwd, sizeof cwd) == nullptr ||
        strcmp(cwd, dir) != 0 || strchr(file, '/') != nullptr)
        return c;
    c.dir = dir;
    c.calls = std::string(",") + calls + ",";
    c.file = file;
    c.action = action;
    if (const char *n = getenv("QKSHIM_NTH")) c.nth = atoi(n);
    if (const char *w = getenv("QKSHIM_WHEN")) c.after = strcmp(w, "after") == 0;
    c.active = c.action.find('/') == std::string::npos;
    return c;
}

const Config &config()
{
    static const Config c = load();
    return c;
}

int counted = 0;

bool counts(const char *kind)
{
    return config().active && config().calls.find(std::string(",") + kind + ",") != std::string::npos;
}

bool namesFile(const char *path) { return path != nullptr && config().file == path; }

bool isOnFile(int fd)
{
    struct stat a, b;
    return fd >= 0 && fstat(fd, &a) == 0 && realLstat(config().file.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Counts a call of a counted kind that concerns the file; true when it is the one that acts.
bool chosen(bool matches) { return matches && ++counted == config().nth; }

// Performs the action; false when the call is to fail (errno set) instead of being made.
bool act()
{
    const Config &c = config();
    const int fd = realOpen((c.dir + "/.shim-fired").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
    if (c.action.rfind("rename:", 0) == 0) {
        rename(c.action.substr(7).c_str(), c.file.c_str());
    } else if (c.action.rfind("fail:", 0) == 0) {
        errno = atoi(c.action.c_str() + 5);
        return false;
    } else if (c.action.rfind("signal:", 0) == 0) {
        for (const char *p = c.action.c_str() + 7; *p != '\0';) {
            raise(atoi(p));
            p = strchr(p, ',');
            if (p == nullptr) break;
            ++p;
        }
    }
    return true;
}

// Runs `call` with the action placed before or after it; `failed` is the
// call's failure value.
template <typename R, typename Call>
R around(bool isChosen, R failed, Call call)
{
    if (isChosen && !config().after && !act()) return failed;
    const R r = call();
    const int saved = errno;
    if (isChosen && config().after) act();
    errno = saved;
    return r;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    const bool kind = counts("open") || ((flags & O_CREAT) != 0 && counts("create"));
    return around(chosen(kind && namesFile(path)), -1, [&] { return realOpen(path, flags, mode); });
}

FILE *fopen(const char *path, const char *mode)
{
    static auto next = real<FILE *(*)(const char *, const char *)>("fopen");
    return around<FILE *>(chosen(counts("open") && namesFile(path)), nullptr,
                          [&] { return next(path, mode); });
}

FILE *fdopen(int fd, const char *mode)
{
    static auto next = real<FILE *(*)(int, const char *)>("fdopen");
    return around<FILE *>(chosen(counts("fdopen") && isOnFile(fd)), nullptr, [&] { return next(fd, mode); });
}

int fclose(FILE *stream)
{
    static auto next = real<int (*)(FILE *)>("fclose");
    return around(chosen(counts("fclose") && isOnFile(fileno(stream))), EOF, [&] { return next(stream); });
}

int stat(const char *path, struct stat *buf)
{
    static auto next = real<int (*)(const char *, struct stat *)>("stat");
    return around(chosen(counts("stat") && namesFile(path)), -1, [&] { return next(path, buf); });
}

int lstat(const char *path, struct stat *buf)
{
    return around(chosen(counts("stat") && namesFile(path)), -1, [&] { return realLstat(path, buf); });
}

int remove(const char *path)
{
    static auto next = real<int (*)(const char *)>("remove");
    return around(chosen(counts("remove") && namesFile(path)), -1, [&] { return next(path); });
}

int unlink(const char *path)
{
    static auto next = real<int (*)(const char *)>("unlink");
    return around(chosen(counts("remove") && namesFile(path)), -1, [&] { return next(path); });
}
}
