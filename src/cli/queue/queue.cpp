#include "queue/queue.h"

#include "queue/background_close.h"
#include "queue/entry_message.h"

#include "inputs/file_trust.h"

#include "internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace qelmail {

namespace {

const char* const kSubdirs[] = {"tmp", "new", "failed"};
const char kMagic[] = "qelmail-queue 1\n";
// Left over in DIR/tmp by a writer that died: no writer takes this long.
constexpr std::int64_t kStaleTemporary = 36 * 3600;
// An entry's header section is small; this only bounds what a damaged file can make us read.
constexpr std::size_t kMaxHeader = 16u << 20;

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(-1); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    void Reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    // Hands the descriptor over, unclosed.
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // close(2)'s own result: a write error may show only here.
    int Close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int m_fd;
};

// The three subdirectories, open for the *at() calls.
struct QueueDirs {
    std::string path;
    Fd tmp, fresh, failed;
};

std::int64_t now_seconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string sys_error(const std::string& what, const std::string& path)
{
    return what + " " + quote_for_error(path) + ": " + std::strerror(errno);
}

std::string join_path(const std::string& dir, const std::string& name)
{
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// ---- the directory ----

bool check_private(const struct stat& st, const std::string& path, std::string& error)
{
    const std::string shown = "queue directory " + quote_for_error(path);
    if (!S_ISDIR(st.st_mode)) {
        error = shown + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        error = shown + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                std::to_string(geteuid()) + " who runs qelmail; use a directory of your own";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = shown + " can be written by group or others (mode " + mode + "); chmod 700 it";
        return false;
    }
    return true;
}

// A directory on the way to the queue: whoever may write it could put a symbolic link or a
// directory of their own where the queue is looked for. Owned by us or root, and writable by
// nobody else unless it is sticky (as /tmp is), where others cannot rename or remove our names.
bool check_trusted_parent(int fd, const std::string& path, const std::string& queue, std::string& error)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = sys_error("cannot check directory", path);
        return false;
    }
    FileFacts facts;
    facts.mode = S_IFREG | 0600; // only the directory is judged here
    facts.owner = geteuid();
    facts.dir = path;
    facts.dirMode = st.st_mode;
    facts.dirOwner = st.st_uid;
    const std::string problem = trust_problem(facts, geteuid(), FileRole::Settings);
    if (problem.empty())
        return true;
    error = "queue directory " + quote_for_error(queue) + " " + problem + "; nothing was created";
    return false;
}

// Opens the directory that is to hold the queue, making what is missing of it (0700, whatever
// the umask): one component at a time from the root (or the working directory), each directory
// checked before anything in it is followed or made. Only a directory made here is chmod'ed, by
// its descriptor.
bool open_trusted_parent(const std::string& path, const std::string& queue, Fd& parent, std::string& error)
{
    const bool absolute = !path.empty() && path[0] == '/';
    parent.Reset(open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string shown = absolute ? "/" : ".";
    if (!parent.Valid()) {
        error = sys_error("cannot open directory", shown);
        return false;
    }
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t slash = path.find('/', at);
        const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? path.size() : slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (!check_trusted_parent(parent.Get(), shown, queue, error))
            return false;
        shown = shown == "/" ? "/" + part : shown == "." && !absolute ? part : shown + "/" + part;
        int next = openat(parent.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && mkdirat(parent.Get(), part.c_str(), 0700) == 0) {
            next = openat(parent.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0 && fchmod(next, 0700) != 0) {
                ::close(next);
                next = -1;
            }
        }
        if (next < 0) {
            error = sys_error("cannot create queue directory", shown);
            return false;
        }
        parent.Reset(next);
    }
    return check_trusted_parent(parent.Get(), shown, queue, error);
}

// Opens `path` as a directory and checks that it is private.
bool open_private_dir(int at, const std::string& name, const std::string& shown, Fd& fd, std::string& error)
{
    fd.Reset(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0) {
        if (errno == ENOTDIR) {
            error = "queue directory " + quote_for_error(shown) + " is not a directory";
            return false;
        }
        error = sys_error("cannot open queue directory", shown);
        return false;
    }
    return check_private(st, shown, error);
}

bool open_queue_dirs(const std::string& dir, QueueDirs& dirs, std::string& error)
{
    if (dir.empty()) {
        error = "the queue directory is empty";
        return false;
    }
    std::string name = dir;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    const std::size_t slash = name.rfind('/');
    const std::string parentPath = slash == std::string::npos ? "" : slash == 0 ? "/" : name.substr(0, slash);
    name = slash == std::string::npos ? name : name.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        error = "queue directory " + quote_for_error(dir) + " names no directory of its own";
        return false;
    }
    Fd parent;
    if (!open_trusted_parent(parentPath, dir, parent, error))
        return false;
    struct stat st;
    // The queue itself, never through a symbolic link: made here (0700) when it is missing.
    if (fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        if (mkdirat(parent.Get(), name.c_str(), 0700) != 0) {
            error = sys_error("cannot create queue directory", dir);
            return false;
        }
        Fd made(openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.Valid() || fchmod(made.Get(), 0700) != 0) {
            error = sys_error("cannot create queue directory", dir);
            return false;
        }
    } else if (S_ISLNK(st.st_mode)) {
        error = "queue directory " + quote_for_error(dir) + " is a symbolic link; give the directory itself";
        return false;
    }
    Fd top;
    if (!open_private_dir(parent.Get(), name, dir, top, error))
        return false;
    dirs.path = dir;
    Fd* const subs[] = {&dirs.tmp, &dirs.fresh, &dirs.failed};
    // Every part that exists is checked before anything missing is created.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 3; ++i) {
            const std::string shown = join_path(dir, kSubdirs[i]);
            const bool exists = fstatat(top.Get(), kSubdirs[i], &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (exists == (pass == 1) || subs[i]->Valid())
                continue;
            if (pass == 1 && mkdirat(top.Get(), kSubdirs[i], 0700) != 0) {
                error = sys_error("cannot create queue directory", shown);
                return false;
            }
            if (!open_private_dir(top.Get(), kSubdirs[i], shown, *subs[i], error))
                return false;
            if (pass == 1 && fchmod(subs[i]->Get(), 0700) != 0) { // made here: 0700 whatever the umask
                error = sys_error("cannot create queue directory", shown);
                return false;
            }
        }
    }
    return true;
}

// ---- the entry format: "key: value" lines, a blank line, the message ----

// Values are kept on one line: control bytes and '%' as %XX.
std::string escape_value(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool unescape_value(const std::string& text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const std::string code = text.substr(i + 1, 2);
        if (code.size() != 2 || !std::isxdigit(static_cast<unsigned char>(code[0])) ||
            !std::isxdigit(static_cast<unsigned char>(code[1])))
            return false;
        out += static_cast<char>(std::strtol(code.c_str(), nullptr, 16));
        i += 2;
    }
    return true;
}

std::string entry_header(const QueueEnvelope& e, std::size_t size)
{
    std::string h = kMagic;
    auto line = [&h](const char* key, const std::string& value) { h += std::string(key) + ": " + value + "\n"; };
    line("sender", escape_value(e.sender));
    for (const std::string& r : e.recipients)
        line("recipient", escape_value(r));
    line("account", escape_value(e.account));
    if (e.route.Known()) {
        line("route-host", escape_value(e.route.host));
        line("route-port", escape_value(e.route.port));
        line("route-tls", escape_value(e.route.tls));
        line("route-user", escape_value(e.route.user));
    }
    line("message-id", escape_value(e.messageId));
    line("created", std::to_string(e.created));
    line("attempts", std::to_string(e.attempts));
    line("next-attempt", std::to_string(e.nextAttempt));
    line("last-reason", escape_value(e.lastReason));
    const std::pair<const char*, const std::string*> dsn[] = {
        {"dsn-notify", &e.dsnNotify}, {"dsn-return", &e.dsnReturn}, {"dsn-envid", &e.envelopeId}};
    for (const auto& [key, value] : dsn)
        if (!value->empty())
            line(key, escape_value(*value));
    line("size", std::to_string(size));
    return h + "\n";
}

bool parse_number(const std::string& text, std::int64_t& value)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

bool parse_field(const std::string& key, const std::string& raw, QueueEnvelope& e, std::int64_t& size)
{
    std::string value;
    std::int64_t number = 0;
    if (key == "created" || key == "attempts" || key == "next-attempt" || key == "size") {
        if (!parse_number(raw, number))
            return false;
        if (key == "created")
            e.created = number;
        else if (key == "attempts")
            e.attempts = static_cast<int>(std::min<std::int64_t>(number, 1 << 30));
        else if (key == "next-attempt")
            e.nextAttempt = number;
        else
            size = number;
        return true;
    }
    if (!unescape_value(raw, value))
        return false;
    if (key == "sender")
        e.sender = value;
    else if (key == "recipient")
        e.recipients.push_back(value);
    else if (key == "account")
        e.account = value;
    else if (key == "route-host")
        e.route.host = value;
    else if (key == "route-port")
        e.route.port = value;
    else if (key == "route-tls")
        e.route.tls = value;
    else if (key == "route-user")
        e.route.user = value;
    else if (key == "message-id")
        e.messageId = value;
    else if (key == "last-reason")
        e.lastReason = value;
    else if (key == "dsn-notify")
        e.dsnNotify = value;
    else if (key == "dsn-return")
        e.dsnReturn = value;
    else if (key == "dsn-envid")
        e.envelopeId = value;
    return true; // unknown keys come from a later version and are kept out of the way
}

// Reads the header section of `data` (which may hold only the header) into `e`. Sets `bodyStart`
// to the offset of the message and `size` to the size the header announces.
bool parse_header(const std::string& data, QueueEnvelope& e, std::size_t& bodyStart, std::int64_t& size,
                  std::string& error)
{
    const std::size_t magic = sizeof kMagic - 1;
    const std::size_t end = data.find("\n\n");
    if (data.compare(0, magic, kMagic) != 0 || end == std::string::npos) {
        error = "not a queue entry, or one cut short";
        return false;
    }
    size = -1;
    for (std::size_t at = magic; at < end + 1;) {
        const std::size_t eol = data.find('\n', at);
        const std::string line = data.substr(at, eol - at);
        at = eol + 1;
        const std::size_t colon = line.find(':');
        const std::string raw = colon == std::string::npos ? "" : line.substr(colon + (line.compare(colon, 2, ": ") == 0 ? 2 : 1));
        if (colon == std::string::npos || !parse_field(line.substr(0, colon), raw, e, size)) {
            error = "bad line " + quote_for_error(line);
            return false;
        }
    }
    if (e.recipients.empty() || size < 0) {
        error = e.recipients.empty() ? "no recipient" : "no size";
        return false;
    }
    bodyStart = end + 2;
    return true;
}

// The Message-ID field of the message's header section, or "".
std::string message_id_of(const std::string& message)
{
    const std::size_t end = message.find("\r\n\r\n");
    for (std::size_t at = 0; at < end && at < message.size();) {
        std::size_t eol = message.find("\r\n", at);
        if (eol == std::string::npos)
            eol = message.size();
        if (eol - at > 11 && strncasecmp(message.c_str() + at, "Message-ID:", 11) == 0) {
            std::string value = message.substr(at + 11, eol - at - 11);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
        at = eol + 2;
    }
    return "";
}

// ---- files ----

// Writes `header` and `message` into dir/name (mode 0600), then the bytes `held` says where to
// find (none: nothing more), and fsyncs the file. `flags` adds O_EXCL for a new entry or O_TRUNC to
// replace a scratch file. On failure nothing is left behind.
bool write_synced(int dir, const std::string& dirPath, const std::string& name, const std::string& header,
                  const std::string& message, int flags, std::string& error, const HeldMessage* held = nullptr)
{
    Fd fd(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0600));
    if (!fd.Valid()) {
        error = sys_error("cannot create queue file", join_path(dirPath, name));
        return false;
    }
    if (fchmod(fd.Get(), 0600) != 0 || !write_fully(fd.Get(), header.data(), header.size()) ||
        !write_fully(fd.Get(), message.data(), message.size()) ||
        (held && !copy_file_bytes(held->fd, held->offset, held->size, fd.Get())) || fsync(fd.Get()) != 0 ||
        fd.Close() != 0) {
        if (errno == 0)
            errno = EIO; // the entry being copied ended early
        error = sys_error("cannot write queue file", join_path(dirPath, name));
        fd.Reset(-1);
        unlinkat(dir, name.c_str(), 0);
        return false;
    }
    return true;
}

bool sync_dir(int dir, const std::string& path, std::string& error)
{
    if (fsync(dir) == 0)
        return true;
    error = sys_error("cannot sync queue directory", path);
    return false;
}

// Reads a regular file (open_entry made sure of it): a read that fills less than it asked for has
// met the end of the file (POSIX), so no further read is needed to see it.
bool read_all(int fd, std::string& data, std::size_t limit, bool stopAtHeaderEnd)
{
    data.clear();
    if (!stopAtHeaderEnd && limit < SIZE_MAX)
        data.reserve(limit + 1);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        data.append(buffer, static_cast<std::size_t>(n));
        if ((stopAtHeaderEnd && data.find("\n\n") != std::string::npos) || data.size() > limit ||
            static_cast<std::size_t>(n) < sizeof buffer)
            return true;
    }
}

// Opens an entry without waiting (a FIFO named like one would block the open, and any read after
// it), and only a regular file: then Yes, with `size` its size. Gone: removed meanwhile. NotRegular
// and Error: `why` says what is wrong.
enum class Opened { Yes, Gone, NotRegular, Error };
Opened open_entry(int dir, const std::string& id, Fd& fd, std::uint64_t& size, std::string& why,
                  struct stat* opened = nullptr)
{
    fd.Reset(openat(dir, id.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd.Valid()) {
        why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return errno == ENOENT ? Opened::Gone : errno == ELOOP ? Opened::NotRegular : Opened::Error;
    }
    if (fstat(fd.Get(), &st) != 0) {
        why = std::strerror(errno);
        return Opened::Error;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        fd.Reset(-1);
        return Opened::NotRegular;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    if (opened)
        *opened = st;
    return Opened::Yes;
}

bool is_entry_id(const std::string& name)
{
    return name.size() >= 12 && name.size() <= 40 && name.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

// The entry IDs in a directory, sorted (IDs begin with their creation time).
std::vector<std::string> entry_ids(int dir)
{
    std::vector<std::string> ids;
    const int copy = dup(dir);
    DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!d) {
        if (copy >= 0)
            ::close(copy);
        return ids;
    }
    rewinddir(d);
    while (const dirent* e = readdir(d))
        if (is_entry_id(e->d_name))
            ids.push_back(e->d_name);
    closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The creation time first (seconds, then `micros`, from the same reading of the clock: seconds of
// one reading with the microseconds of a later one would sort before mail queued just earlier), so
// that sorted IDs are oldest first; then 48 random bits.
std::string new_entry_id(std::int64_t created, long micros)
{
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        random = (static_cast<std::uint64_t>(getpid()) << 32) ^ static_cast<std::uint64_t>(clock());
    char text[48];
    std::snprintf(text, sizeof text, "%010lld%06ld-%012llx", static_cast<long long>(created), micros,
                  static_cast<unsigned long long>(random & 0xffffffffffffULL));
    return text;
}

} // namespace

bool prepare_queue_dir(const std::string& dir, std::string& error)
{
    QueueDirs dirs;
    return open_queue_dirs(dir, dirs, error);
}

bool enqueue_mail(const std::string& dir, const QueueEnvelope& envelope, const std::string& message,
                  std::string& id, std::string& error)
{
    QueueDirs dirs;
    if (!open_queue_dirs(dir, dirs, error))
        return false;
    if (envelope.recipients.empty()) {
        error = "a mail without recipients cannot be queued";
        return false;
    }
    QueueEnvelope e = envelope;
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock); // one reading for the creation time and the ID
    const std::int64_t now = static_cast<std::int64_t>(clock.tv_sec);
    if (e.created == 0)
        e.created = now;
    if (e.nextAttempt == 0)
        e.nextAttempt = now + queue_backoff(e.attempts);
    if (e.messageId.empty())
        e.messageId = message_id_of(message);
    const std::string header = entry_header(e, message.size());
    const std::string tmpPath = join_path(dir, "tmp");
    for (int tries = 0;; ++tries) {
        id = new_entry_id(e.created, clock.tv_nsec / 1000);
        if (write_synced(dirs.tmp.Get(), tmpPath, id, header, message, O_EXCL, error))
            break;
        if (errno != EEXIST || tries == 3)
            return false;
    }
    if (renameat(dirs.tmp.Get(), id.c_str(), dirs.fresh.Get(), id.c_str()) != 0) {
        error = sys_error("cannot move the queue entry into", join_path(dir, "new"));
        unlinkat(dirs.tmp.Get(), id.c_str(), 0);
        return false;
    }
    return sync_dir(dirs.fresh.Get(), join_path(dir, "new"), error);
}

// ---- an entry written in place ----

namespace {

// Room for the envelope in front of the message: what it takes now, with space for a last reason
// and for the numbers to grow.
constexpr std::size_t kReasonRoom = 4096;

// The entry's header padded to exactly `room` octets with an ignored "pad" line; "" when it cannot
// fit even with the last reason shortened.
std::string padded_header(QueueEnvelope e, std::uint64_t size, std::size_t room)
{
    for (;;) {
        std::string h = entry_header(e, size);
        if (h.size() + 6 <= room) {
            h.insert(h.size() - 1, "pad: " + std::string(room - h.size() - 6, '.') + "\n");
            return h;
        }
        if (e.lastReason.empty())
            return "";
        e.lastReason.resize(e.lastReason.size() / 2);
        e.lastReason += "...";
        if (e.lastReason.size() < 8)
            e.lastReason.clear();
    }
}

} // namespace

struct EntryInProgress::State {
    QueueDirs dirs;
    qelmail::Fd fd;
    std::string id;
    std::int64_t created = 0;
    std::size_t room = 0;
    bool committed = false;
};

EntryInProgress::EntryInProgress() = default;

EntryInProgress::~EntryInProgress()
{
    if (m_state && m_state->fd.Valid() && !m_state->committed)
        unlinkat(m_state->dirs.tmp.Get(), m_state->id.c_str(), 0);
}

int EntryInProgress::Fd() const { return m_state ? m_state->fd.Get() : -1; }

std::uint64_t EntryInProgress::MessageOffset() const { return m_state ? m_state->room : 0; }

bool EntryInProgress::Begin(const std::string& dir, const QueueEnvelope& envelope, std::string& error)
{
    m_state.reset(new State);
    State& st = *m_state;
    if (!open_queue_dirs(dir, st.dirs, error))
        return false;
    if (envelope.recipients.empty()) {
        error = "a mail without recipients cannot be queued";
        return false;
    }
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock);
    st.created = envelope.created ? envelope.created : static_cast<std::int64_t>(clock.tv_sec);
    for (int tries = 0; !st.fd.Valid(); ++tries) {
        st.id = new_entry_id(st.created, clock.tv_nsec / 1000);
        st.fd.Reset(openat(st.dirs.tmp.Get(), st.id.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!st.fd.Valid() && (errno != EEXIST || tries == 3)) {
            error = sys_error("cannot create queue file", join_path(join_path(dir, "tmp"), st.id));
            return false;
        }
    }
    QueueEnvelope e = envelope;
    e.lastReason.clear();
    e.messageId.assign(998, 'x'); // a Message-ID line is at most that long
    st.room = entry_header(e, UINT64_MAX).size() + kReasonRoom + 64;
    if (fchmod(st.fd.Get(), 0600) != 0 || lseek(st.fd.Get(), static_cast<off_t>(st.room), SEEK_SET) < 0) {
        error = sys_error("cannot write queue file", join_path(join_path(dir, "tmp"), st.id));
        return false;
    }
    return true;
}

bool EntryInProgress::Commit(const QueueEnvelope& envelope, std::uint64_t messageSize, std::string& id,
                             std::string& error)
{
    State& st = *m_state;
    const std::string path = join_path(join_path(st.dirs.path, "tmp"), st.id);
    QueueEnvelope e = envelope;
    e.created = st.created;
    if (e.nextAttempt == 0)
        e.nextAttempt = now_seconds() + queue_backoff(e.attempts);
    if (e.messageId.empty()) { // from the message's header section, of which the start is enough
        std::string start(static_cast<std::size_t>(std::min<std::uint64_t>(messageSize, 64 * 1024)), '\0');
        const ssize_t n = pread(st.fd.Get(), &start[0], start.size(), static_cast<off_t>(st.room));
        start.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        e.messageId = message_id_of(start);
        if (e.messageId.size() > 998)
            e.messageId.clear();
    }
    const std::string header = padded_header(e, messageSize, st.room);
    if (header.empty() || pwrite(st.fd.Get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        fsync(st.fd.Get()) != 0) {
        error = sys_error("cannot write queue file", path);
        return false;
    }
    if (renameat(st.dirs.tmp.Get(), st.id.c_str(), st.dirs.fresh.Get(), st.id.c_str()) != 0) {
        error = sys_error("cannot move the queue entry into", join_path(st.dirs.path, "new"));
        return false;
    }
    st.committed = true;
    id = st.id;
    return sync_dir(st.dirs.fresh.Get(), join_path(st.dirs.path, "new"), error);
}

bool list_queue(const std::string& dir, std::vector<QueueEntry>& entries, std::string& error)
{
    QueueDirs dirs;
    entries.clear();
    if (!open_queue_dirs(dir, dirs, error))
        return false;
    for (const std::string& id : entry_ids(dirs.fresh.Get())) {
        Fd fd;
        std::string data, why;
        QueueEntry entry;
        entry.id = id;
        std::size_t bodyStart = 0;
        std::int64_t size = 0;
        std::uint64_t fileSize = 0;
        // An entry that went away meanwhile was delivered or failed: not waiting any more.
        if (open_entry(dirs.fresh.Get(), id, fd, fileSize, why) == Opened::Gone)
            continue;
        if (fd.Valid() && !read_all(fd.Get(), data, kMaxHeader, true))
            why = std::strerror(errno);
        if (!why.empty() || !parse_header(data, entry.envelope, bodyStart, size, why))
            entry.envelope.lastReason = "unreadable queue entry: " + why;
        entries.push_back(std::move(entry));
    }
    return true;
}

std::string queue_line(const QueueEntry& entry, std::int64_t now)
{
    const QueueEnvelope& e = entry.envelope;
    const std::int64_t age = std::max<std::int64_t>(0, now - e.created);
    char ageText[32];
    if (age < 60)
        std::snprintf(ageText, sizeof ageText, "%llds", static_cast<long long>(age));
    else if (age < 3600)
        std::snprintf(ageText, sizeof ageText, "%lldm", static_cast<long long>(age / 60));
    else if (age < 86400)
        std::snprintf(ageText, sizeof ageText, "%lldh%02lldm", static_cast<long long>(age / 3600),
                      static_cast<long long>(age % 3600 / 60));
    else
        std::snprintf(ageText, sizeof ageText, "%lldd%02lldh", static_cast<long long>(age / 86400),
                      static_cast<long long>(age % 86400 / 3600));
    std::string to;
    for (const std::string& r : e.recipients)
        to += (to.empty() ? "" : ",") + r;
    std::string reason = e.lastReason.empty() ? "-" : e.lastReason;
    for (char& c : reason)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    for (char& c : to)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return entry.id + "  age " + ageText + "  attempts " + std::to_string(e.attempts) + "  to " + to + "  " + reason;
}

namespace {

// ---- the flush ----

enum class Claim { Held, Gone, Busy, Unusable, Error };

ClaimSeam g_claimSeam;

// Opens and locks dir/id. Held only when the lock is on the file that dir/id still names: another
// flush may have removed or replaced it between our open and our lock; `size` is then its size
// under the lock. Unusable: dir/id is not a
// regular file (`why` says so), never opened in a way that could wait.
Claim claim_entry(int dir, const std::string& id, Fd& fd, std::uint64_t& size, std::string& why)
{
    struct stat held, named; // the file opened (its inode cannot change), and what dir/id names now
    switch (open_entry(dir, id, fd, size, why, &held)) {
    case Opened::Gone: return Claim::Gone;
    case Opened::NotRegular: return Claim::Unusable;
    case Opened::Error: return Claim::Error;
    case Opened::Yes: break;
    }
    if (g_claimSeam)
        g_claimSeam(dir, id);
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? Claim::Busy : Claim::Error;
    if (fstatat(dir, id.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Claim::Gone : Claim::Error;
    if (held.st_ino != named.st_ino || held.st_dev != named.st_dev)
        return Claim::Gone;
    size = static_cast<std::uint64_t>(named.st_size); // as it is now that it is ours
    return Claim::Held;
}

// DIR/new/ID -> DIR/failed/ID, the reason first in DIR/failed/ID.reason.
bool move_to_failed(const QueueDirs& dirs, const std::string& id, const std::string& reason, std::string& error)
{
    const std::string side = id + ".reason";
    if (!write_synced(dirs.tmp.Get(), join_path(dirs.path, "tmp"), side, "", reason + "\n", O_TRUNC, error))
        return false;
    if (renameat(dirs.tmp.Get(), side.c_str(), dirs.failed.Get(), side.c_str()) != 0 ||
        renameat(dirs.fresh.Get(), id.c_str(), dirs.failed.Get(), id.c_str()) != 0) {
        error = sys_error("cannot move the queue entry into", join_path(dirs.path, "failed"));
        return false;
    }
    return sync_dir(dirs.failed.Get(), join_path(dirs.path, "failed"), error) &&
           sync_dir(dirs.fresh.Get(), join_path(dirs.path, "new"), error);
}

// Replaces DIR/new/ID by the entry with its new attempt count, time and reason, its message copied
// from the held entry's file (in the kernel where it can be). The rename is made durable by the one
// sync of new/ at the end of the flush: until then a crash leaves the previous entry, whose mail is
// simply tried again.
bool rewrite_entry(const QueueDirs& dirs, const QueueEntry& entry, std::string& error)
{
    const std::string scratch = entry.id + ".update";
    const std::string header = entry_header(entry.envelope, entry.message.size);
    if (!write_synced(dirs.tmp.Get(), join_path(dirs.path, "tmp"), scratch, header, "", O_TRUNC, error, &entry.message))
        return false;
    if (renameat(dirs.tmp.Get(), scratch.c_str(), dirs.fresh.Get(), entry.id.c_str()) != 0) {
        error = sys_error("cannot update queue entry", join_path(join_path(dirs.path, "new"), entry.id));
        unlinkat(dirs.tmp.Get(), scratch.c_str(), 0);
        return false;
    }
    return true;
}

void record_failure(const QueueDirs& dirs, FlushEvent event, FlushResult& result)
{
    std::string error;
    if (!move_to_failed(dirs, event.id, event.reason, error))
        result.problems.push_back(event.id + ": " + error);
    ++result.failed;
    result.events.push_back(std::move(event));
}

// What happens to a held entry after `deliver` has run.
void settle_entry(const QueueDirs& dirs, QueueEntry& entry, const DeliveryResult& outcome, FlushResult& result)
{
    std::string error;
    FlushEvent event{entry.id, outcome.kind, outcome.reason, false};
    const std::int64_t now = now_seconds();
    if (outcome.kind == DeliveryKind::Delivered) {
        // Delivered: an entry that cannot be removed would be sent again, so say so. The removal
        // is not synced: lost in a crash, it only repeats a delivery, which at-least-once allows.
        if (unlinkat(dirs.fresh.Get(), entry.id.c_str(), 0) != 0)
            result.problems.push_back(entry.id + ": delivered, but " +
                                      sys_error("cannot remove", join_path(join_path(dirs.path, "new"), entry.id)));
        ++result.delivered;
        result.events.push_back(std::move(event));
        return;
    }
    if (outcome.kind == DeliveryKind::Permanent)
        return record_failure(dirs, std::move(event), result);
    QueueEnvelope& e = entry.envelope;
    if (!outcome.keepOnly.empty())
        e.recipients = outcome.keepOnly; // the others have their mail
    ++e.attempts;
    e.lastReason = outcome.reason;
    if (now - e.created >= kQueueLifetime) {
        event.kind = DeliveryKind::Permanent;
        event.expired = true;
        event.reason = "expired after " + std::to_string((now - e.created) / 86400) +
                       " days in the queue; last failure: " + outcome.reason;
        return record_failure(dirs, std::move(event), result);
    }
    e.nextAttempt = now + queue_backoff(e.attempts);
    if (!rewrite_entry(dirs, entry, error))
        result.problems.push_back(entry.id + ": " + error);
    ++result.deferred;
    result.events.push_back(std::move(event));
}

// Reads the header section of a held entry of `fileSize` bytes (the message stays in the file)
// into `entry`, whose message is then the rest of the file: exactly the size the entry announces.
bool read_envelope(int fd, std::uint64_t fileSize, QueueEntry& entry, std::string& why)
{
    std::string data;
    std::size_t bodyStart = 0;
    std::int64_t size = 0;
    if (!read_all(fd, data, kMaxHeader, true)) {
        why = std::strerror(errno);
        return false;
    }
    if (!parse_header(data, entry.envelope, bodyStart, size, why))
        return false;
    const std::uint64_t holds = fileSize > bodyStart ? fileSize - bodyStart : 0;
    if (static_cast<std::uint64_t>(size) != holds) {
        why = "it announces " + std::to_string(size) + " message bytes and holds " + std::to_string(holds);
        return false;
    }
    entry.message = HeldMessage{fd, bodyStart, holds, false};
    // The start of the message came with the header section: a small one is all there.
    entry.messageHead = data.substr(bodyStart);
    return true;
}

// Learns the held message's header section and whether its body has 8-bit bytes: from the bytes
// read with the envelope, then the file a mebibyte at a time, up to the first 8-bit byte of the
// body or the end.
bool scan_message(int fd, QueueEntry& entry, std::string& why)
{
    HeldMessage& held = entry.message;
    MessageScan scan(kMaxMessageHead);
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(entry.messageHead.size(), held.size));
    scan.Feed(entry.messageHead.data(), have);
    if (!scan.Done() && have < held.size &&
        !scan_file(HeldMessage{fd, held.offset + have, held.size - have, false}, scan)) {
        why = errno ? std::strerror(errno) : "it is shorter than it was";
        return false;
    }
    held.eightBit = scan.EightBit();
    entry.messageHead = std::move(scan.Head());
    return true;
}

void flush_entry(const QueueDirs& dirs, const std::string& id, bool dueOnly, const DeliverEntry& deliver,
                 BackgroundCloser& closer, FlushResult& result)
{
    Fd fd;
    std::uint64_t size = 0;
    std::string why;
    switch (claim_entry(dirs.fresh.Get(), id, fd, size, why)) {
    case Claim::Gone: return;
    case Claim::Busy: ++result.skipped; return;
    case Claim::Unusable:
        return record_failure(dirs, FlushEvent{id, DeliveryKind::Permanent, "unreadable queue entry: " + why, false},
                              result);
    case Claim::Error:
        result.problems.push_back(sys_error("cannot lock queue entry", join_path(join_path(dirs.path, "new"), id)));
        ++result.skipped;
        return;
    case Claim::Held: break;
    }
    QueueEntry entry;
    entry.id = id;
    if (!read_envelope(fd.Get(), size, entry, why))
        return record_failure(dirs, FlushEvent{id, DeliveryKind::Permanent, "unreadable queue entry: " + why, false},
                              result);
    if (dueOnly && entry.envelope.nextAttempt > now_seconds()) {
        ++result.skipped;
        return;
    }
    if (!scan_message(fd.Get(), entry, why))
        return record_failure(dirs, FlushEvent{id, DeliveryKind::Permanent, "unreadable queue entry: " + why, false},
                              result);
    DeliveryResult outcome = deliver(entry);
    if (outcome.kind == DeliveryKind::NotTried) {
        // Left alone, unless it has waited too long: then it is given up untried, as after a try.
        if (now_seconds() - entry.envelope.created < kQueueLifetime) {
            ++result.skipped;
            return;
        }
        outcome.kind = DeliveryKind::Temporary;
    }
    settle_entry(dirs, entry, outcome, result);
    // The lock goes with the descriptor. The entry is removed or replaced by now, so its close
    // frees the file's blocks: done meanwhile on another thread, while the next entry is sent.
    closer.Close(fd.Release());
}

// Scratch files of writers and flushes that died long ago.
void remove_stale_scratch(const QueueDirs& dirs)
{
    const int copy = dup(dirs.tmp.Get());
    DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!d) {
        if (copy >= 0)
            ::close(copy);
        return;
    }
    const std::int64_t oldest = now_seconds() - kStaleTemporary;
    struct stat st;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.' && fstatat(dirs.tmp.Get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_mtime < oldest)
            unlinkat(dirs.tmp.Get(), e->d_name, 0);
    closedir(d);
}

} // namespace

FlushResult flush_queue(const std::string& dir, bool dueOnly, const DeliverEntry& deliver)
{
    FlushResult result;
    QueueDirs dirs;
    if (!open_queue_dirs(dir, dirs, result.error)) {
        result.ok = false;
        return result;
    }
    BackgroundCloser closer;
    for (const std::string& id : entry_ids(dirs.fresh.Get()))
        flush_entry(dirs, id, dueOnly, deliver, closer, result);
    // One sync of new/ for every entry rewritten (and removed) in this flush.
    std::string error;
    if (result.deferred > 0 && !sync_dir(dirs.fresh.Get(), join_path(dirs.path, "new"), error))
        result.problems.push_back(error);
    remove_stale_scratch(dirs);
    result.remaining = entry_ids(dirs.fresh.Get()).size();
    return result;
}

void set_claim_seam(ClaimSeam seam) { g_claimSeam = std::move(seam); }

std::int64_t queue_backoff(int attempts)
{
    const int doublings = std::min(std::max(attempts, 1) - 1, 8);
    return std::min<std::int64_t>(std::int64_t{60} << doublings, 4 * 3600);
}

std::chrono::milliseconds retry_delay(int retry, std::uint32_t random)
{
    const int doublings = std::min(std::max(retry, 1) - 1, 6);
    const std::int64_t full = std::min<std::int64_t>(std::int64_t{1000} << doublings, 60000);
    // Up to a quarter off, never more: the wait stays within [3/4, 1] of the nominal one.
    const std::int64_t off = static_cast<std::int64_t>((static_cast<std::uint64_t>(full / 4) * random) >> 32);
    return std::chrono::milliseconds(full - off);
}

std::chrono::milliseconds retry_delay(int retry)
{
    std::uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        random = static_cast<std::uint32_t>(getpid()) * 2654435761u;
    return retry_delay(retry, random);
}

} // namespace qelmail
