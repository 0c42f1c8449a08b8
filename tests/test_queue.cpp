// The local queue on a real file system: durable entries, private directories, listing, and
// flushes that run at once or die in the middle, in forked processes.
#include "queue/queue.h"

#include "seccomp_fault.h"

#include "message/message_scan.h"
#include "queue/entry_message.h"

#include "delivery/retry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qelmail;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The error code overload does not throw, so a path that is missing or is not a directory gives an
// empty set.
std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.insert(e.path().filename().string());
    return names;
}

unsigned mode_of(const std::string& path)
{
    // The mask 07777 keeps the set-ID and sticky bits beside the permissions. The value for a
    // failed stat lies above all of those bits, so it cannot equal an expected mode.
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 01000000;
}

// A message whose bytes tell whether it arrived whole: a first line naming its length and seed.
std::string test_message(unsigned seed, std::size_t size)
{
    std::string head = "Message-ID: <" + std::to_string(seed) + "@queue.test>\r\nX-Size: " + std::to_string(size) +
                       "\r\n\r\n";
    std::string m = head;
    m.reserve(head.size() + size);
    // The body is a pseudo-random sequence in 32-bit arithmetic that wraps, so the same seed and
    // size give the same bytes again. The top byte of each step is used, which can be any value,
    // line ends and NUL included.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        m += static_cast<char>(x >> 24);
    }
    return m;
}

// The message a flush hands over, read from the held entry as a sender would.
std::string message_of(const QueueEntry& entry)
{
    // pread takes an explicit offset and leaves the descriptor's file position alone. A short read
    // returns a text that no test message equals, so the comparison in the caller fails.
    std::string m(static_cast<std::size_t>(entry.message.size), '\0');
    const ssize_t n = pread(entry.message.fd, &m[0], m.size(), static_cast<off_t>(entry.message.offset));
    return n == static_cast<ssize_t>(m.size()) ? m : "(unreadable)";
}

// Leaves the creation and next-attempt times unset. Queueing fills them in, as the first test
// below checks; tests that need an older or later entry set them before Enqueue.
QueueEnvelope envelope_to(const std::string& rcpt, const std::string& reason = "451 4.3.0 try later")
{
    QueueEnvelope e;
    e.sender = "alice@example.com";
    e.recipients = {rcpt};
    e.account = "work";
    e.attempts = 1;
    e.lastReason = reason;
    return e;
}

// Waits for a child at most `seconds`; kills it past that. The wait status, or -1.
int wait_bounded(pid_t pid, int seconds)
{
    // The steady clock keeps the limit right even if the wall clock is changed during the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // With WNOHANG the call returns 0 while the child still runs, so the loop can look at the
        // deadline between naps.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // SIGKILL cannot be caught, so the blocking wait after it ends and leaves no zombie. The -1
    // returned reads as neither an exit nor a signal to the wait macros, so a timeout fails the
    // callers' checks.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qelmail-queue-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_queue = m_dir + "/spool/queue";
    }
    void TearDown() override
    {
        std::error_code ec;
        // The owner's rights are put back first, because remove_all cannot empty a directory it
        // may not read or enter. Errors are ignored here, as the test's verdict is already in.
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_dir, ec);
    }

    std::string Enqueue(const QueueEnvelope& e, const std::string& message)
    {
        std::string id, error, warning;
        EXPECT_TRUE(enqueue_mail(m_queue, e, message, id, error, warning)) << error;
        EXPECT_EQ(warning, "");
        return id;
    }
    std::string New() const { return m_queue + "/new"; }
    std::string Failed() const { return m_queue + "/failed"; }
    std::string Tmp() const { return m_queue + "/tmp"; }

    std::string m_dir;
    std::string m_queue;
};

DeliveryResult delivered() { return {DeliveryKind::Delivered, ""}; }

TEST_F(Queue, AnEntryIsWrittenWholeAndPrivateWhateverTheUmask)
{
    // With a umask of 0 the kernel removes no bits, so private modes must come from the queue's
    // own calls. The umask belongs to the whole process and is put back before the checks.
    const mode_t old = umask(0);
    std::string message = test_message(7, 100000);
    // The entry's reader must find the message by its recorded place and size, not by searching
    // for blank lines or "size:". The message must also not be unescaped: "%41" has to come back
    // as those three characters and not as "A".
    message += "\n\nsize: 3\n\n%41\r\n"; // bytes that look like the entry's own header section
    // Line breaks, a bare percent sign and, below, "%1=2" in the envelope ID must all survive
    // being written to the entry's line-based header and read back.
    QueueEnvelope e = envelope_to("bob@example.org", "452 4.2.2 full\r\nsecond line 100%");
    e.recipients.push_back("carol@example.net");
    e.dsnNotify = "FAILURE,DELAY";
    e.dsnReturn = "HDRS";
    e.envelopeId = "q%1=2";
    const std::string id = Enqueue(e, message);
    umask(old);

    EXPECT_EQ(mode_of(m_queue), 0700u);
    for (const char* sub : {"tmp", "new", "failed"})
        EXPECT_EQ(mode_of(m_queue + "/" + sub), 0700u) << sub;
    EXPECT_EQ(mode_of(m_dir + "/spool"), 0700u);
    EXPECT_EQ(names_in(New()), std::set<std::string>{id});
    EXPECT_EQ(mode_of(New() + "/" + id), 0600u);
    EXPECT_TRUE(names_in(Tmp()).empty());
    EXPECT_EQ(slurp(New() + "/" + id).find("password"), std::string::npos);

    std::vector<QueueEntry> seen;
    std::string sent;
    // The message is read inside the callback, while the flush holds the entry. The copies in seen
    // serve for the envelope fields checked afterwards.
    const FlushResult r = flush_queue(m_queue, false, [&](const QueueEntry& entry) {
        seen.push_back(entry);
        sent = message_of(entry);
        return delivered();
    });
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, id);
    EXPECT_EQ(sent, message);
    EXPECT_EQ(seen[0].envelope.sender, e.sender);
    EXPECT_EQ(seen[0].envelope.recipients, e.recipients);
    EXPECT_EQ(seen[0].envelope.account, "work");
    // The test never set this field: it was taken from the Message-ID line of the message itself.
    EXPECT_EQ(seen[0].envelope.messageId, "<7@queue.test>");
    EXPECT_EQ(seen[0].envelope.lastReason, e.lastReason);
    EXPECT_EQ(seen[0].envelope.dsnNotify, e.dsnNotify);
    EXPECT_EQ(seen[0].envelope.dsnReturn, e.dsnReturn);
    EXPECT_EQ(seen[0].envelope.envelopeId, e.envelopeId);
    EXPECT_EQ(seen[0].envelope.attempts, 1);
    EXPECT_NEAR(static_cast<double>(seen[0].envelope.created), static_cast<double>(std::time(nullptr)), 5);
    // One attempt has already been made, so the wait is queue_backoff(1), which is 60 seconds.
    EXPECT_EQ(seen[0].envelope.nextAttempt, seen[0].envelope.created + 60);
    EXPECT_EQ(r.delivered, 1);
    EXPECT_EQ(r.remaining, 0u);
    EXPECT_TRUE(names_in(New()).empty());
}

// An entry written in place (its message first, behind room for the envelope, then the envelope
// at the front): a small mail makes a small entry, a long last reason is shortened and a
// Message-ID too long for the room is left out of the envelope, and the entry still holds its
// message whole.
struct InPlace {
    const char* name;
    std::size_t messageId, reason; // their lengths
    bool idKept, reasonWhole;
};
const InPlace kInPlace[] = {
    {"small_mail", 48, 80, true, true},
    {"long_last_reason", 48, 3000, true, false},
    {"message_id_longer_than_the_room", 900, 80, false, false},
};
class InPlaceEntry : public Queue, public ::testing::WithParamInterface<InPlace> {};

TEST_P(InPlaceEntry, HoldsItsMessageBehindASmallEnvelope)
{
    const InPlace& row = GetParam();
    const std::string message = test_message(9, 2400);
    QueueEnvelope e = envelope_to("bob@example.org", "451 " + std::string(row.reason - 4, 'r'));
    std::string error, id, warning;
    EntryInProgress entry;
    ASSERT_TRUE(entry.Begin(m_queue, e, error)) << error;
    ASSERT_EQ(write(entry.Fd(), message.data(), message.size()), static_cast<ssize_t>(message.size()));
    e.messageId = "<" + std::string(row.messageId - 2, 'm') + ">";
    ASSERT_TRUE(entry.Commit(e, message.size(), id, error, warning)) << error;
    EXPECT_LE(fs::file_size(New() + "/" + id), message.size() + 1536);
    std::vector<QueueEntry> seen;
    std::string sent;
    ASSERT_TRUE(flush_queue(m_queue, false, [&](const QueueEntry& held) {
                    seen.push_back(held);
                    sent = message_of(held);
                    return delivered();
                }).ok);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(sent, message);
    EXPECT_EQ(seen[0].envelope.messageId, row.idKept ? e.messageId : "");
    EXPECT_EQ(seen[0].envelope.lastReason == e.lastReason, row.reasonWhole);
    EXPECT_EQ(seen[0].envelope.recipients, e.recipients);
}
INSTANTIATE_TEST_SUITE_P(Envelopes, InPlaceEntry, ::testing::ValuesIn(kInPlace),
                         [](const ::testing::TestParamInfo<InPlace>& info) { return info.param.name; });

// An entry written before the room in front of the message was made small (a "pad" line of some
// 5 KB): the format is the same, so it is read and sent as it is.
TEST_F(Queue, AnEntryWithTheFormerLargeRoomIsSentAsItIs)
{
    const std::string message = test_message(11, 2400);
    const std::string id = Enqueue(envelope_to("bob@example.org"), message);
    const std::string path = New() + "/" + id;
    std::string entry = slurp(path);
    const std::size_t blank = entry.find("\n\n");
    ASSERT_NE(blank, std::string::npos);
    entry.insert(blank + 1, "pad: " + std::string(5300, '.') + "\n");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << entry;
    std::string sent;
    const FlushResult r = flush_queue(m_queue, false, [&](const QueueEntry& held) {
        sent = message_of(held);
        return delivered();
    });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.delivered, 1);
    EXPECT_EQ(sent, message);
}

// A directory that is not private: each row makes one, and nothing may be created or written.
struct Unsafe {
    // One way for a queue directory to be unacceptable: make builds it at the given path, and
    // fragment must appear in the error message. The name also becomes the test's name, so it may
    // hold only letters and digits.
    const char* name;
    void (*make)(const std::string& dir);
    const char* fragment;
};

void make_dir(const std::string& dir, mode_t mode)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // The mode given to mkdir is cut by the umask, so chmod sets the exact one. A failed assertion
    // here returns from this helper only.
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
}

// The sticky row matters because that bit only stops others from removing files they do not own;
// they could still create entries. The last row shows that the subdirectories are checked as well
// as the queue directory itself.
const Unsafe kUnsafe[] = {
    {"mode0777", [](const std::string& d) { make_dir(d, 0777); }, "(mode 0777)"},
    {"mode0770", [](const std::string& d) { make_dir(d, 0770); }, "(mode 0770)"},
    {"sticky1777", [](const std::string& d) { make_dir(d, 01777); }, "group or others"},
    {"foreignOwner",
     [](const std::string& d) {
         make_dir(d, 0700);
         ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
     },
     "belongs to uid 65534"},
    {"plainFile", [](const std::string& d) { std::ofstream(d) << "x"; }, "is not a directory"},
    {"openSubdirectory",
     [](const std::string& d) {
         make_dir(d, 0700);
         make_dir(d + "/new", 0777);
     },
     "/new"},
};

class UnsafeQueue : public Queue, public ::testing::WithParamInterface<Unsafe> {};

TEST_P(UnsafeQueue, IsRefusedAndNothingIsWritten)
{
    if (std::string(GetParam().name) == "foreignOwner" && geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory away";
    ASSERT_EQ(mkdir((m_dir + "/spool").c_str(), 0700), 0);
    GetParam().make(m_queue);
    const std::set<std::string> before = names_in(m_queue);
    std::string error, id;
    EXPECT_FALSE(prepare_queue_dir(m_queue, error));
    EXPECT_NE(error.find(GetParam().fragment), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_FALSE(enqueue_mail(m_queue, envelope_to("bob@example.org"), "x\r\n", id, error, error));
    std::vector<QueueEntry> entries;
    EXPECT_FALSE(list_queue(m_queue, entries, error));
    bool called = false;
    EXPECT_FALSE(flush_queue(m_queue, false, [&](const QueueEntry&) {
                     called = true;
                     return delivered();
                 }).ok);
    EXPECT_FALSE(called);
    EXPECT_EQ(names_in(m_queue), before);
    if (std::string(GetParam().name) == "openSubdirectory") {
        EXPECT_TRUE(names_in(m_queue + "/new").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Directories, UnsafeQueue, ::testing::ValuesIn(kUnsafe),
                         [](const ::testing::TestParamInfo<Unsafe>& info) { return info.param.name; });

TEST_F(Queue, ListingHasOneLinePerWaitingEntry)
{
    std::vector<QueueEntry> entries;
    std::string error;
    // The queue directory does not exist yet. That counts as an empty queue, not as an error.
    ASSERT_TRUE(list_queue(m_queue, entries, error)) << error;
    EXPECT_TRUE(entries.empty());

    QueueEnvelope first = envelope_to("bob@example.org", "451 4.3.0 try\x1b[2J later");
    // 2 * 3600 + 5 * 60 is 7500 seconds, shown below as "2h05m". Minutes are the smallest unit in
    // that text, so the moment between here and the listing does not change it.
    first.created = std::time(nullptr) - 2 * 3600 - 5 * 60;
    QueueEnvelope second = envelope_to("carol@example.net", "connection refused");
    second.recipients.push_back("dave@example.net");
    second.attempts = 3;
    const std::string a = Enqueue(first, test_message(1, 10));
    const std::string b = Enqueue(second, test_message(2, 10));
    ASSERT_TRUE(list_queue(m_queue, entries, error)) << error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, a); // oldest first
    EXPECT_EQ(entries[1].id, b);
    // Listing keeps no entry open, so its results carry no descriptor to read a message from.
    EXPECT_EQ(entries[0].message.fd, -1);
    const std::int64_t now = std::time(nullptr);
    const std::string one = queue_line(entries[0], now), two = queue_line(entries[1], now);
    // The escape byte in the server's reason comes out as "?", so the rest of the sequence prints
    // as plain text instead of clearing the reader's screen.
    EXPECT_EQ(one, a + "  age 2h05m  attempts 1  to bob@example.org  451 4.3.0 try?[2J later");
    // The second entry's age is left out of the comparison; only the text before and after it is
    // fixed.
    EXPECT_EQ(two.rfind(b + "  age ", 0), 0u) << two;
    EXPECT_NE(two.find("  attempts 3  to carol@example.net,dave@example.net  connection refused"), std::string::npos)
        << two;
    EXPECT_EQ(one.find('\n'), std::string::npos);
}

// IDs sort in the order the mails were queued, across second boundaries too: the creation second
// and the microseconds in the ID come from one reading of the clock. Mails are queued until a
// boundary has passed (bounded in count and time), and each must list after the one before.
TEST_F(Queue, IdsSortInTheOrderQueuedAcrossSecondBoundaries)
{
    const std::int64_t start = std::time(nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<std::string> queued;
    // Running until the clock shows two seconds more than at the start crosses a second boundary
    // even if the test began just before one. The count and the deadline stop it should the clock
    // stand still or the disk be very fast.
    while (std::time(nullptr) < start + 2 && queued.size() < 4000 && std::chrono::steady_clock::now() < deadline)
        queued.push_back(Enqueue(envelope_to("bob@example.org"), test_message(1, 64)));
    std::vector<QueueEntry> entries;
    std::string error;
    ASSERT_TRUE(list_queue(m_queue, entries, error)) << error;
    ASSERT_EQ(entries.size(), queued.size());
    for (std::size_t i = 0; i < queued.size(); ++i)
        ASSERT_EQ(entries[i].id, queued[i]) << "entry " << i << " of " << queued.size();
}

TEST_F(Queue, EachOutcomeLeavesTheEntryWhereItBelongs)
{
    const std::int64_t now = std::time(nullptr);
    // An entry whose next attempt is already due. The age sets its creation time and with it its
    // place in the flush order.
    auto due = [now](const std::string& rcpt, std::int64_t age) {
        QueueEnvelope e = envelope_to(rcpt);
        e.created = now - age;
        e.nextAttempt = now - 1;
        return e;
    };
    const std::string ok = Enqueue(due("ok@example.org", 40), test_message(1, 10));
    const std::string later = Enqueue(due("later@example.org", 30), test_message(2, 10));
    const std::string bad = Enqueue(due("bad@example.org", 20), test_message(3, 10));
    QueueEnvelope old = due("old@example.org", kQueueLifetime + 60);
    const std::string expired = Enqueue(old, test_message(4, 10));
    QueueEnvelope notDue = envelope_to("notdue@example.org");
    notDue.nextAttempt = now + 3600;
    const std::string waiting = Enqueue(notDue, test_message(5, 10));
    const std::string untried = Enqueue(due("untried@example.org", 10), test_message(6, 10));
    const std::string untriedBytes = slurp(New() + "/" + untried);
    const std::string untriedOld = Enqueue(due("untried-old@example.org", kQueueLifetime + 5), test_message(7, 10));
    // Written by hand, bypassing enqueue_mail: it announces 900 message bytes but holds the 5 of
    // "short", so it must be failed as unreadable without reaching the callback.
    std::ofstream(New() + "/0000000001-00000000000000bb") << "qelmail-queue 1\nrecipient: x@y\nsize: 900\n\nshort";

    std::vector<std::string> tried;
    const FlushResult r = flush_queue(m_queue, true, [&](const QueueEntry& e) -> DeliveryResult {
        tried.push_back(e.envelope.recipients[0]);
        if (e.envelope.recipients[0] == "ok@example.org")
            return delivered();
        if (e.envelope.recipients[0] == "bad@example.org")
            return {DeliveryKind::Permanent, "550 5.1.1 no such user"};
        // The prefix matches both untried recipients. The young one must stay in the queue, while
        // the one past its lifetime must be failed although no delivery was tried.
        if (e.envelope.recipients[0].rfind("untried", 0) == 0)
            return {DeliveryKind::NotTried, "the server is down"};
        // Reached by "later" and "old". The same temporary failure defers the first and fails the
        // second, which is past its lifetime.
        return {DeliveryKind::Temporary, "421 4.3.2 shutting down"};
    });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(tried, (std::vector<std::string>{"old@example.org", "untried-old@example.org", "ok@example.org",
                                               "later@example.org", "bad@example.org", "untried@example.org"}));
    // oldest first
    EXPECT_EQ(r.delivered, 1);
    EXPECT_EQ(r.deferred, 1);
    EXPECT_EQ(r.failed, 4); // permanent, expired after a try and untried, unreadable
    EXPECT_EQ(r.skipped, 2); // not due, not tried
    // The eight entries add up: 1 delivered, 1 deferred, 4 failed and 2 skipped. The deferred and
    // the skipped ones are the 3 that remain.
    EXPECT_EQ(r.remaining, 3u);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_EQ(names_in(New()), (std::set<std::string>{later, waiting, untried}));
    // A delivery that was not tried must not count as an attempt, so the file is byte for byte the
    // same as before the flush.
    EXPECT_EQ(slurp(New() + "/" + untried), untriedBytes);
    EXPECT_EQ(names_in(Failed()), (std::set<std::string>{bad, bad + ".reason", expired, expired + ".reason",
                                                          untriedOld, untriedOld + ".reason",
                                                          "0000000001-00000000000000bb",
                                                          "0000000001-00000000000000bb.reason"}));
    EXPECT_NE(slurp(Failed() + "/" + untriedOld + ".reason").find("expired after 5 days in the queue; last failure: "
                                                                  "the server is down"),
              std::string::npos);
    EXPECT_EQ(slurp(Failed() + "/" + bad + ".reason"), "550 5.1.1 no such user\n");
    EXPECT_NE(slurp(Failed() + "/" + expired + ".reason").find("expired after 5 days"), std::string::npos);
    EXPECT_NE(slurp(Failed() + "/0000000001-00000000000000bb.reason").find("unreadable"), std::string::npos);
    EXPECT_TRUE(names_in(Tmp()).empty());

    std::vector<QueueEntry> entries;
    std::string error;
    ASSERT_TRUE(list_queue(m_queue, entries, error));
    ASSERT_EQ(entries.size(), 3u);
    // This entry was created 30 seconds ago, the untried one 10 seconds ago and the waiting one
    // just now, so it lists first.
    ASSERT_EQ(entries[0].id, later);
    const QueueEnvelope& deferred = entries[0].envelope;
    EXPECT_EQ(deferred.attempts, 2);
    EXPECT_EQ(deferred.lastReason, "421 4.3.2 shutting down");
    // The attempts went from 1 to 2, and queue_backoff(2) is 120 seconds, counted from the flush.
    // The 5 seconds allow for a slow machine.
    EXPECT_NEAR(static_cast<double>(deferred.nextAttempt), static_cast<double>(now + 120), 5);
    for (const FlushEvent& ev : r.events) {
        if (ev.id == expired) {
            EXPECT_TRUE(ev.expired && ev.kind == DeliveryKind::Permanent);
        }
    }

    // Without --due every entry is tried, whatever its next-attempt time.
    tried.clear();
    const FlushResult all = flush_queue(m_queue, false, [&](const QueueEntry& e) {
        tried.push_back(e.envelope.recipients[0]);
        return delivered();
    });
    EXPECT_EQ(tried.size(), 3u);
    EXPECT_EQ(all.remaining, 0u);
}

// A FIFO named like an entry: opened without waiting, listed as unreadable, moved to failed/ by a
// flush that goes on with the other entries. Run in a child: a blocking open would never return.
TEST_F(Queue, AFifoNamedLikeAnEntryNeitherHangsNorStopsTheFlush)
{
    const std::string good = Enqueue(envelope_to("ok@example.org"), test_message(1, 10));
    // The leading number makes this ID sort before any entry queued now, so the flush meets the
    // FIFO first and has to go on past it to deliver the good one.
    const std::string fifo = "0000000002-00000000000000cc";
    ASSERT_EQ(mkfifo((New() + "/" + fifo).c_str(), 0600), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports by exit code, as a failed assertion in it would not reach the parent:
        // 1 is a wrong listing, 2 a wrong flush. It leaves with _exit so that the test program's
        // exit handlers do not run a second time.
        std::vector<QueueEntry> entries;
        std::string error;
        if (!list_queue(m_queue, entries, error) || entries.size() != 2 || entries[0].id != fifo ||
            entries[0].envelope.lastReason != "unreadable queue entry: it is not a regular file")
            _exit(1);
        std::vector<std::string> tried;
        const FlushResult r = flush_queue(m_queue, false, [&](const QueueEntry& e) {
            tried.push_back(e.id);
            return delivered();
        });
        _exit(r.ok && r.delivered == 1 && r.failed == 1 && tried == std::vector<std::string>{good} ? 0 : 2);
    }
    const int status = wait_bounded(pid, 20);
    // If the child had to be killed at the deadline, wait_bounded returned -1, and that is not a
    // normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(names_in(New()).empty());
    EXPECT_EQ(names_in(Failed()), (std::set<std::string>{fifo, fifo + ".reason"}));
    EXPECT_EQ(slurp(Failed() + "/" + fifo + ".reason"), "unreadable queue entry: it is not a regular file\n");
}

// Another flush replaces the entry (a new file renamed over its name) after this one opened it and
// before it locked it: the lock is on a file no longer in the queue, so this flush sends nothing,
// and the new entry stays whole for the next flush.
TEST_F(Queue, AnEntryReplacedBetweenOpenAndLockIsNeitherSentNorLost)
{
    const std::string id = Enqueue(envelope_to("old@example.org"), test_message(1, 10));
    const std::string replacement = Enqueue(envelope_to("new@example.org"), test_message(2, 20));
    bool renamed = false;
    // The seam runs between the open and the lock, with the directory's descriptor and the entry's
    // name. The flag limits it to one rename; a second one would fail, the replacement's old name
    // being gone, and reset the result to false.
    set_claim_seam([&](int dir, const std::string& opened) {
        if (opened == id && !renamed)
            renamed = renameat(dir, replacement.c_str(), dir, id.c_str()) == 0;
    });
    // Read before the flush, because the replacement's own name disappears in the rename.
    const std::string bytes = slurp(New() + "/" + replacement);
    std::vector<std::string> tried;
    const FlushResult r = flush_queue(m_queue, false, [&](const QueueEntry& e) {
        tried.push_back(e.envelope.recipients[0]);
        return delivered();
    });
    // The seam captures locals of this test by reference, so it must not outlive them.
    set_claim_seam(nullptr);
    ASSERT_TRUE(renamed);
    // Neither mail goes out. The old one was replaced before its lock, and the new one's former
    // name no longer exists when the flush comes to it.
    EXPECT_TRUE(tried.empty());
    EXPECT_EQ(r.delivered, 0);
    EXPECT_EQ(names_in(New()), std::set<std::string>{id});
    EXPECT_EQ(slurp(New() + "/" + id), bytes);
    const FlushResult next = flush_queue(m_queue, false, [&](const QueueEntry& e) {
        tried.push_back(e.envelope.recipients[0]);
        return delivered();
    });
    EXPECT_EQ(tried, std::vector<std::string>{"new@example.org"});
    EXPECT_EQ(next.remaining, 0u);
}

// What a flush learns of a message fed in pieces of any size is what the whole message says: the
// header section up to and with its blank line (which may span pieces), and 8-bit bytes after it.
TEST(MessageScan, PiecesOfAnySizeSayWhatTheWholeMessageSays)
{
    const std::string messages[] = {
        "Subject: caf\xc3\xa9\r\n\r\nplain body\r\n", // 8-bit header only
        "Subject: x\r\n\r\n\xc3\xa9t\xc3\xa9\r\n",    // 8-bit right after the blank line
        "Subject: x\r\n\r\r\n\r\n\xff",               // a false start before the blank line
        "Subject: x\r\nX: \xff\r\n",                     // no blank line: no body at all
        "Subject: x\r\n\r\n",                            // the blank line ends the message
        "\r\n\r\nbody \x80",                              // an empty header section
    };
    for (const std::string& m : messages) {
        const std::size_t blank = m.find("\r\n\r\n");
        // The expected head includes the four bytes of the blank line, or is the whole message
        // when there is none.
        const std::string head = blank == std::string::npos ? m : m.substr(0, blank + 4);
        bool eightBit = false;
        // Counting starts after the head, so an 8-bit byte in the header section alone must not
        // set the flag.
        for (std::size_t i = head.size(); i < m.size(); ++i)
            eightBit = eightBit || static_cast<unsigned char>(m[i]) > 127;
        // Pieces of one byte spread the blank line over four calls, and the largest size feeds the
        // message in one call.
        for (std::size_t piece = 1; piece <= m.size(); ++piece) {
            MessageScan scan(1 << 20);
            for (std::size_t at = 0; at < m.size(); at += piece)
                scan.Feed(m.data() + at, std::min(piece, m.size() - at));
            EXPECT_EQ(scan.EightBit(), eightBit) << m << " in pieces of " << piece;
            EXPECT_EQ(scan.Head(), head) << m << " in pieces of " << piece;
        }
        // The limit of 5 bounds only the stored head. The end of the header section must still be
        // recognized past it, or the 8-bit answer would be wrong.
        MessageScan bounded(5);
        bounded.Feed(m.data(), m.size());
        EXPECT_EQ(bounded.Head(), head.substr(0, 5));
        EXPECT_EQ(bounded.EightBit(), eightBit);
    }
}

// The entry shrinks between its open and its lock: what it holds is measured under the lock, so it
// is failed as unreadable instead of being sent short.
TEST_F(Queue, AnEntryCutShortBeforeItsLockIsFailedUnsent)
{
    // Cutting a 3 MiB message to 2 MiB leaves the entry's own header section whole, so only the
    // comparison of the announced size with the real one can notice the loss.
    const std::string message = test_message(1, 3 << 20);
    const std::string id = Enqueue(envelope_to("ok@example.org"), message);
    set_claim_seam([&](int, const std::string& opened) {
        if (opened == id) {
            EXPECT_EQ(truncate((New() + "/" + opened).c_str(), 2 << 20), 0);
        }
    });
    int calls = 0;
    const FlushResult r = flush_queue(m_queue, false, [&](const QueueEntry&) {
        ++calls;
        return delivered();
    });
    set_claim_seam(nullptr);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(names_in(Failed()), (std::set<std::string>{id, id + ".reason"}));
    // Only the beginning of the reason is compared. The number of bytes still held depends on the
    // length of the entry's header section, which the test does not fix.
    EXPECT_EQ(slurp(Failed() + "/" + id + ".reason").rfind("unreadable queue entry: it announces " +
                                                           std::to_string(message.size()) + " message bytes and holds ", 0),
              0u);
}

// The expected wait after a number of attempts.
struct Backoff {
    int attempts;
    std::int64_t seconds;
};
class QueueBackoff : public ::testing::TestWithParam<Backoff> {};
TEST_P(QueueBackoff, DoublesFromAMinuteToFourHours)
{
    EXPECT_EQ(queue_backoff(GetParam().attempts), GetParam().seconds);
}
// The wait is 60 seconds doubled for each attempt after the first: 8 attempts give 60 * 128 =
// 7680, and 9 would give 15360 and are held at 14400. Zero attempts count as one, and 40 shows
// that the cap holds where plain doubling would leave the 32-bit range.
INSTANTIATE_TEST_SUITE_P(Attempts, QueueBackoff,
                         ::testing::Values(Backoff{0, 60}, Backoff{1, 60}, Backoff{2, 120}, Backoff{3, 240},
                                           Backoff{8, 7680}, Backoff{9, 14400}, Backoff{40, 14400}));

TEST(RetryDelay, DoublesFromOneSecondToAMinuteWithJitterBelowIt)
{
    // Milliseconds by retry number: 0 and 1 both wait a second, and retry 7 would wait 64000 but
    // is held at 60000. A random value of 0 gives exactly these waits.
    const std::int64_t nominal[] = {1000, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    for (int retry = 0; retry < 10; ++retry) {
        EXPECT_EQ(retry_delay(retry, 0).count(), nominal[retry]) << retry;
        for (std::uint32_t random : {1u, 0x80000000u, 0xffffffffu}) {
            const auto d = retry_delay(retry, random).count();
            EXPECT_LE(d, nominal[retry]);
            // Jitter only shortens a wait, by at most a quarter: retry 3 stays between 3000 and
            // 4000 ms.
            EXPECT_GE(d, nominal[retry] * 3 / 4);
        }
    }
    EXPECT_LT(retry_delay(3, 0xffffffffu).count(), retry_delay(3, 0).count());
    std::set<std::int64_t> drawn;
    // Without a second argument the function draws its own random value. Retry 6 has a span of up
    // to 8000 ms below 32000, so twenty equal draws are practically impossible.
    for (int i = 0; i < 20; ++i)
        drawn.insert(retry_delay(6).count());
    EXPECT_GT(drawn.size(), 1u); // jitter really varies
}

// Appends one line to a shared log in one write (O_APPEND keeps lines of processes apart).
void log_line(const std::string& path, const std::string& line)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const std::string text = line + "\n";
    if (fd >= 0) {
        // A failed write is not reported here: the missing line shows up when the test counts the
        // log.
        if (write(fd, text.data(), text.size()) < 0) {
        }
        close(fd);
    }
}

// Flushers started together on the same entries: a slow server (the flushers overlap on every
// entry), and many quick deliveries (the flushers race between open, lock and removal).
struct Crowd {
    // How many processes flush at once, how many mails wait for them and how long each delivery
    // sleeps. No sleep leaves the most chances to race on opening, locking and removing.
    const char* name;
    int flushers;
    unsigned entries;
    int deliveryMs;
};
class QueueCrowd : public Queue, public ::testing::WithParamInterface<Crowd> {};

// Forks the flushers, lets them start together and has each log the ID of every mail it is handed.
// The log then has to name each queued mail exactly once.
TEST_P(QueueCrowd, FlushersAtOnceDeliverEachMailOnce)
{
    const Crowd crowd = GetParam();
    std::set<std::string> ids;
    for (unsigned i = 0; i < crowd.entries; ++i)
        ids.insert(Enqueue(envelope_to("r" + std::to_string(i) + "@example.org"), test_message(i, 2000)));
    const std::string log = m_dir + "/delivered.log";
    // The pipe is a starting gate: no byte is ever written, and the children's reads end when the
    // last write end is closed.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < crowd.flushers; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Ends the child by signal should it hang, even if the parent is gone.
            alarm(60);
            // A child that kept its own copy of the write end would never see the end of the pipe
            // and would wait for itself.
            close(start[1]);
            char c;
            while (read(start[0], &c, 1) > 0) { // all start when the parent closes the pipe
            }
            const FlushResult r = flush_queue(m_queue, false, [&](const QueueEntry& e) {
                // Logged before the sleep, so a second flusher that got hold of the same mail in
                // the meantime would add a second line.
                log_line(log, e.id);
                std::this_thread::sleep_for(std::chrono::milliseconds(crowd.deliveryMs));
                return delivered();
            });
            _exit(r.ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(start[0]);
    close(start[1]);
    for (pid_t pid : children) {
        const int status = wait_bounded(pid, 60);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::map<std::string, int> count;
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line);)
        ++count[line];
    // This has to come before the loop below, because indexing the map there adds an entry for an
    // ID that was not logged.
    EXPECT_EQ(count.size(), ids.size());
    int twice = 0;
    // An ID that was never logged counts as 0 here, so a lost mail is caught as well as one
    // delivered twice.
    for (const std::string& id : ids)
        twice += count[id] != 1;
    EXPECT_EQ(twice, 0);
    EXPECT_TRUE(names_in(New()).empty());
}

INSTANTIATE_TEST_SUITE_P(Flushers, QueueCrowd,
                         ::testing::Values(Crowd{"fourOnTenSlow", 4, 10, 20}, Crowd{"eightOnManyQuick", 8, 400, 0}),
                         [](const ::testing::TestParamInfo<Crowd>& info) { return info.param.name; });

// Kills the calling process the moment it asks for a rename: the entry's bytes are written and
// synced, and the rename into new/ never happens.
bool kill_at_rename()
{
    return install_syscall_filter({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    });
}

TEST_F(Queue, AWriterKilledBeforeTheRenameLeavesNothingToDeliver)
{
    std::string error;
    ASSERT_TRUE(prepare_queue_dir(m_queue, error)) << error;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(30);
        if (!kill_at_rename())
            _exit(3);
        std::string id, why;
        enqueue_mail(m_queue, envelope_to("bob@example.org"), test_message(1, 1 << 20), id, why, why);
        _exit(0); // not reached: the rename kills the writer
    }
    const int status = wait_bounded(pid, 30);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no seccomp filter on this machine";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSYS);
    ASSERT_EQ(names_in(Tmp()).size(), 1u); // the whole file was written, then the writer died
    EXPECT_TRUE(names_in(New()).empty());

    std::vector<QueueEntry> entries;
    ASSERT_TRUE(list_queue(m_queue, entries, error));
    EXPECT_TRUE(entries.empty());
    int calls = 0;
    const FlushResult r = flush_queue(m_queue, false, [&](const QueueEntry&) {
        ++calls;
        return delivered();
    });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.remaining, 0u);
}

TEST_F(Queue, WritersKilledAtAnyMomentLeaveOnlyWholeEntries)
{
    std::string error;
    ASSERT_TRUE(prepare_queue_dir(m_queue, error)) << error;
    for (int round = 0; round < 12; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(30);
            for (unsigned seed = round * 1000u;; ++seed) {
                std::string id, why;
                enqueue_mail(m_queue, envelope_to("bob@example.org"), test_message(seed, 512 * 1024 + seed % 7), id,
                             why, why);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
        kill(pid, SIGKILL);
        wait_bounded(pid, 30);
    }
    const std::size_t waiting = names_in(New()).size();
    int whole = 0, broken = 0;
    flush_queue(m_queue, false, [&](const QueueEntry& e) {
        const std::string& id = e.envelope.messageId;
        const unsigned seed = static_cast<unsigned>(std::stoul(id.substr(1)));
        ++(message_of(e) == test_message(seed, 512 * 1024 + seed % 7) ? whole : broken);
        return delivered();
    });
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(static_cast<std::size_t>(whole), waiting);
    EXPECT_GT(whole, 0);
    EXPECT_TRUE(names_in(Failed()).empty()); // nothing half-written ever reached new/
}

TEST_F(Queue, AFlusherKilledMidDeliveryLeavesTheEntryForTheNextFlush)
{
    const std::string id = Enqueue(envelope_to("bob@example.org"), test_message(9, 4 << 20));
    const std::string before = slurp(New() + "/" + id);
    // Tells the parent that the child is inside its delivery and so holds the entry.
    int sending[2];
    ASSERT_EQ(pipe(sending), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(30);
        close(sending[0]);
        flush_queue(m_queue, false, [&](const QueueEntry&) {
            if (write(sending[1], "s", 1) != 1)
                _exit(4);
            // Sleeps until a signal comes, so the delivery never finishes and its result is never
            // returned.
            pause(); // in the middle of the upload
            return delivered();
        });
        _exit(0);
    }
    // With the parent's copy closed, a child that dies early closes the pipe and ends the poll at
    // once instead of after 20 seconds.
    close(sending[1]);
    pollfd p{sending[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);

    // While the entry is locked, another flush leaves it alone.
    int calls = 0;
    FlushResult r = flush_queue(m_queue, false, [&](const QueueEntry&) {
        ++calls;
        return delivered();
    });
    EXPECT_EQ(calls, 0);
    // An entry held by another flush counts as skipped and still as remaining, not as a failure.
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(r.remaining, 1u);

    // The kernel drops the lock when the process dies, so the entry can be claimed again without
    // any cleanup.
    kill(pid, SIGKILL);
    const int status = wait_bounded(pid, 30);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    close(sending[0]);
    // The broken-off delivery left no trace in the entry, not even a counted attempt.
    EXPECT_EQ(slurp(New() + "/" + id), before);

    std::string message;
    r = flush_queue(m_queue, false, [&](const QueueEntry& e) {
        ++calls;
        message = message_of(e);
        return delivered();
    });
    // The counter runs over both flushes of this process, so 1 means that the locked entry was not
    // handed out earlier and was handed out once now.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(message, test_message(9, 4 << 20));
    EXPECT_EQ(r.delivered, 1);
    EXPECT_EQ(r.remaining, 0u);
}

} // namespace
