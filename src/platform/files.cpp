#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace korvane::platform {

namespace {

std::string checked_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) throw FileError(NUL_IN_PATH_TEXT);
    return std::string(path);
}

[[noreturn]] void fail_errno(int err) { throw FileError(std::strerror(err)); }

void check_readable_kind(mode_t mode) {
    if (S_ISDIR(mode)) fail_errno(EISDIR);
    if (!S_ISREG(mode) && !S_ISFIFO(mode)) throw FileError(NOT_A_FILE_TEXT);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the error a delayed write may surface here.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

void write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno(errno);
        }
        p += n;
        left -= std::size_t(n);
    }
}

void write_direct(const std::string& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) fail_errno(errno);
    write_all(fd.get(), bytes);
    if (fd.close() != 0) fail_errno(errno);
}

std::string directory_prefix(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The name of a temporary file beside `base`: "." + base + ".tmp-{pid}-" +
// 16 hex digits.
std::string temp_name(const std::string& base, int pid, unsigned a, unsigned b) {
    char suffix[64];
    std::snprintf(suffix, sizeof(suffix), ".tmp-%d-%08x%08x", pid, a, b);
    return "." + base + suffix;
}

// The pid in `name` when it is exactly a temporary name of ours beside
// `base`, else -1.
long temp_name_pid(std::string_view name, const std::string& base) {
    const std::string head = "." + base + ".tmp-";
    if (name.substr(0, head.size()) != head) return -1;
    std::string_view rest = name.substr(head.size());
    std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || rest.size() != dash + 1 + 16) return -1;
    long pid = 0;
    for (char c : rest.substr(0, dash)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        pid = pid * 10 + (c - '0');
    }
    for (char c : rest.substr(dash + 1))
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return -1;
    return pid;
}

// Removes the temporary files a killed save to `path` left behind: regular
// files with our temporary name for this target whose writer process no
// longer runs. Anything else, and every failure, is left alone.
void remove_stale_temp_files(const std::string& path) {
    const std::string dir = directory_prefix(path);
    const std::string base = path.substr(dir.size());
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
        long pid = temp_name_pid(e->d_name, base);
        if (pid <= 0) continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;  // running, or not ours to judge
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// Removes the temporary file unless the rename took it over.
struct TempFile {
    std::string path;
    bool keep = false;
    ~TempFile() {
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

std::string read_whole_file(std::string_view path_view, std::string_view starts) {
    const std::string path = checked_path(path_view);
    // Only a regular file or a FIFO (whose writer ends the stream) is read:
    // a device such as /dev/zero never ends, and opening one may act on it.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) fail_errno(errno);
    check_readable_kind(st.st_mode);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail_errno(errno);
    std::string out;
    // The path may have been replaced between the two looks.
    if (::fstat(fd.get(), &st) != 0) fail_errno(errno);
    check_readable_kind(st.st_mode);
    // The room for the whole file is taken once its first byte is accepted.
    bool accepted = starts.empty();
    if (accepted && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(std::size_t(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno(errno);
        }
        if (n == 0) break;
        out.append(buf, std::size_t(n));
        if (accepted) continue;
        const std::size_t first = out.find_first_not_of(" \t\r\n", out.size() - std::size_t(n));
        if (first == std::string::npos) continue;
        if (starts.find(out[first]) == std::string_view::npos) break;
        accepted = true;
        if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(std::size_t(st.st_size));
    }
    return out;
}

void write_file_replacing(std::string_view path_view, std::string_view bytes) {
    std::string path = checked_path(path_view);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        write_direct(path, bytes);
        return;
    }
    // Through a symbolic link, replace the file it names, not the link.
    struct stat lst;
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            path = real;
            std::free(real);
        }
    }
    // A name that no other writer picks: the process id and random bits.
    std::random_device rd;
    TempFile tmp;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        const std::string dir = directory_prefix(path);
        std::string name = dir + temp_name(path.substr(dir.size()), int(::getpid()), unsigned(rd()), unsigned(rd()));
        raw = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw >= 0) {
            tmp.path = name;
        } else if (errno != EEXIST) {
            fail_errno(errno);
        }
    }
    if (raw < 0) fail_errno(EEXIST);
    Fd fd(raw);
    write_all(fd.get(), bytes);
    if (::fsync(fd.get()) != 0) fail_errno(errno);
    if (fd.close() != 0) fail_errno(errno);
    if (::rename(tmp.path.c_str(), path.c_str()) != 0) fail_errno(errno);
    tmp.keep = true;
    remove_stale_temp_files(path);
}

}  // namespace korvane::platform
