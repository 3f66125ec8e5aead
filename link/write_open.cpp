#include "link/write_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <utility>

#include "link/posix_io.h"

namespace vellumin {
namespace {

// The most links followed on the way to one file, as the kernel allows.
constexpr int kMaxLinks = 40;

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The names of `path` between its slashes, in order.
std::deque<std::string> Components(const std::string& path) {
    std::deque<std::string> names;
    std::size_t from = 0;
    while (from <= path.size()) {
        const std::size_t slash = std::min(path.find('/', from), path.size());
        if (slash > from)
            names.emplace_back(path, from, slash - from);
        from = slash + 1;
    }
    return names;
}

Refusal SystemRefusal(int error) {
    errno = error;
    return Refusal{IoReason(error)};
}

// The rule, for the link `link` (described by `linkInfo`) in the folder `folder`.
CheckStatus MayFollow(const std::string& folder, const std::string& link,
                      const struct stat& linkInfo) {
    struct stat info {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &info) != 0)
        return SystemRefusal(errno);
    const bool shared = (info.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    if (!shared || linkInfo.st_uid == ::geteuid() || linkInfo.st_uid == info.st_uid)
        return {};
    errno = EACCES;
    std::string words = link;
    words += " is a link that another user made in a folder that every user may write (";
    words += folder.empty() ? std::string(".") : folder;
    words += "), and such a link is not followed";
    return Refusal{std::move(words)};
}

}  // namespace

Checked<WritePlace> FollowForWriting(const std::string& path) {
    if (path.empty())
        return Refusal{"No file name was given"};
    std::deque<std::string> pending = Components(path);
    // The part walked so far, which holds no link.
    std::string walked = path.front() == '/' ? "/" : "";
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".")
            continue;
        const std::string candidate = Join(walked, name);
        struct stat info {};
        // ".." of a folder that holds no link is the kernel's own parent; a name that does not
        // exist is left for the open to report (or to create).
        if (name == ".." || ::lstat(candidate.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            walked = candidate;
            continue;
        }
        if (CheckStatus may = MayFollow(walked, candidate, info); !may)
            return may.refusal();
        if (++links > kMaxLinks)
            return SystemRefusal(ELOOP);
        char target[PATH_MAX];
        const ssize_t length = ::readlink(candidate.c_str(), target, sizeof target - 1);
        if (length <= 0)
            return SystemRefusal(length < 0 ? errno : ENOENT);
        const std::string to(target, static_cast<std::size_t>(length));
        // A descriptor's link in /proc ("pipe:[1234]") names nothing in a folder, yet the kernel
        // opens through it: such a link at the end is handed to the kernel as it is.
        struct stat end {};
        struct stat named {};
        const std::string toPath = to[0] == '/' ? to : Join(walked, to);
        if (pending.empty() && ::stat(candidate.c_str(), &end) == 0 &&
            ::lstat(toPath.c_str(), &named) != 0)
            return WritePlace{candidate, true};
        std::deque<std::string> through = Components(to);
        pending.insert(pending.begin(), through.begin(), through.end());
        if (to[0] == '/')
            walked.assign(1, '/');
    }
    return WritePlace{walked.empty() ? std::string(".") : walked, false};
}

Checked<int> OpenForWriting(const std::string& path, int flags, mode_t mode) {
    // A link or a file put at the name between the look and the open is looked at again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        Checked<WritePlace> place = FollowForWriting(path);
        if (!place)
            return place.refusal();
        const int noFollow = place->kernelLink ? 0 : O_NOFOLLOW;
        const int open = (flags & ~(O_CREAT | O_EXCL)) | noFollow | O_CLOEXEC;
        int fd = -1;
        if ((flags & O_EXCL) != 0) {
            fd = ::open(place->path.c_str(), open | O_CREAT | O_EXCL, mode);
        } else {
            fd = ::open(place->path.c_str(), open);
            // A new file is made exclusively, so that nothing put there meanwhile is followed.
            if (fd < 0 && errno == ENOENT && (flags & O_CREAT) != 0) {
                fd = ::open(place->path.c_str(), open | O_CREAT | O_EXCL, mode);
                if (fd < 0 && errno == EEXIST)
                    continue;
            }
        }
        if (fd < 0 && errno == ELOOP && noFollow != 0)
            continue;
        if (fd < 0)
            return SystemRefusal(errno);
        return fd;
    }
    return SystemRefusal(ELOOP);
}

}  // namespace vellumin
