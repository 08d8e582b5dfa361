// The file watch: which changes make its descriptor readable, that draining clears it, that a watch of its own
// instance wakes for its file alone, that watches beyond the budget share one instance, and the timer where
// inotify does not serve.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "posix/FileWatch.h"
#include "posix/Trace.h"
#include "support/CapturedStderr.h"
#include "support/CaseNames.h"
#include "support/SharedCases.h"
#include "support/TempFolder.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Generous: the wait ends as soon as the event the test caused arrives.
constexpr int kEventMs = 5000;

bool Readable(int fd, int timeoutMs) {
    struct pollfd pfd {
        fd, POLLIN, 0
    };
    return poll(&pfd, 1, timeoutMs) == 1 && (pfd.revents & POLLIN);
}

FileWatch::Options WithInotify() { return {true, 1s, {}}; }

// Whether this process can have an inotify instance. Where the per-user limit is used up, what inotify does is
// not there to test: those tests skip (the watch serves by the timer then, as the tests of the timer show).
bool InotifyInstanceToBeHad() {
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}
#define SKIP_WITHOUT_INOTIFY() \
    if (!InotifyInstanceToBeHad()) GTEST_SKIP() << "no inotify instance to be had"

// The two kinds of watch: of an instance of its own (the default budget), and sharing the process's (none).
struct Kind {
    const char* name;
    int budget;  // for FileWatch::SetOwnInstanceBudget; negative: the default
    bool own;
};
const Kind kKinds[] = {{"own instance", -1, true}, {"shared instance", 0, false}};
void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

// Sets the budget of instances of their own for its lifetime.
class InstanceBudget {
public:
    explicit InstanceBudget(int instances) { FileWatch::SetOwnInstanceBudget(instances); }
    ~InstanceBudget() { FileWatch::SetOwnInstanceBudget(-1); }
    InstanceBudget(const InstanceBudget&) = delete;
    InstanceBudget& operator=(const InstanceBudget&) = delete;
};

// Sets LX_NO_INOTIFY for its lifetime.
class InotifySwitchedOff {
public:
    InotifySwitchedOff() { setenv("LX_NO_INOTIFY", "1", 1); }
    ~InotifySwitchedOff() { unsetenv("LX_NO_INOTIFY"); }
};

struct Change {
    const char* name;
    std::function<void(const TempFolder&)> make;  // on folder/"watched" (present, one line long, beforehand)
};

const Change kWakingChanges[] = {
    {"append", [](const TempFolder& f) { std::ofstream(f / "watched", std::ios::app) << "more\n"; }},
    {"truncate", [](const TempFolder& f) { std::filesystem::resize_file(f / "watched", 0); }},
    {"delete", [](const TempFolder& f) { std::filesystem::remove(f / "watched"); }},
    {"chmod", [](const TempFolder& f) { chmod((f / "watched").c_str(), 0600); }},
    {"rename into place",
     [](const TempFolder& f) {
         f.Write("watched.new", "replaced\n");
         std::filesystem::rename(f / "watched.new", f / "watched");
     }},
    {"rename away", [](const TempFolder& f) { std::filesystem::rename(f / "watched", f / "gone"); }},
};
void PrintTo(const Change& change, std::ostream* os) { *os << change.name; }

class FileWatchChanges : public testing::TestWithParam<std::tuple<Change, Kind>> {};

// Each change twice, the file written anew before each: a watch of its own instance watches the file itself, so
// the second round finds the file watched anew where the first put another file, or none, under its name.
TEST_P(FileWatchChanges, WakeTheWatchOfThatFileAndDrainingClearsIt) {
    SKIP_WITHOUT_INOTIFY();
    const auto& [change, kind] = GetParam();
    const InstanceBudget budget(kind.budget);
    TempFolder folder;
    folder.Write("watched", "line\n");
    FileWatch watch(folder / "watched", WithInotify());
    ASSERT_EQ(watch.Mode(), FileWatch::Serving::Events);
    if (kind.own && !watch.HasOwnInstance()) GTEST_SKIP() << "no instance of its own to be had";
    ASSERT_EQ(watch.HasOwnInstance(), kind.own);
    EXPECT_FALSE(Readable(watch.Handle(), 0));
    for (const char* round : {"first", "again"}) {
        SCOPED_TRACE(round);
        folder.Write("watched", "line\n");
        EXPECT_TRUE(Readable(watch.Handle(), kEventMs)) << "the file written anew";
        watch.Drain();
        ASSERT_FALSE(Readable(watch.Handle(), 0));
        change.make(folder);
        EXPECT_TRUE(Readable(watch.Handle(), kEventMs));
        watch.Drain();
        EXPECT_FALSE(Readable(watch.Handle(), 0));
        EXPECT_EQ(watch.HasOwnInstance(), kind.own);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FileWatchChanges,
                         testing::Combine(testing::ValuesIn(kWakingChanges), testing::ValuesIn(kKinds)),
                         (NameFrom<&Change::name, &Kind::name>));

// Where the watches are, and the file each one's append goes to.
struct Layout {
    const char* name;
    bool oneFolder;  // every watched file in one folder, else each in a folder of its own
    bool links;      // each watched path a link, in a folder of links, to the file appended to
};
const Layout kLayouts[] = {
    {"one folder", true, false}, {"folder each", false, false}, {"links into one folder", true, true}};
void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

class FileWatchOfItsOwn : public testing::TestWithParam<Layout> {};

// With an instance each, an append wakes the watch of its file and no other: none reads another's events.
TEST_P(FileWatchOfItsOwn, AnAppendWakesOnlyTheWatchOfItsFile) {
    SKIP_WITHOUT_INOTIFY();
    constexpr int kWatches = 12;
    const Layout& layout = GetParam();
    TempFolder linksFolder;
    std::vector<std::unique_ptr<TempFolder>> folders(layout.oneFolder ? 1 : kWatches);
    for (auto& folder : folders) folder = std::make_unique<TempFolder>();
    std::vector<std::string> files;
    std::vector<std::unique_ptr<FileWatch>> watches;
    for (int i = 0; i < kWatches; ++i) {
        const std::string name = "file" + std::to_string(i);
        files.push_back(folders[layout.oneFolder ? 0 : i]->Write(name, "line\n"));
        std::string watched = files.back();
        if (layout.links) {
            watched = linksFolder / name;
            std::filesystem::create_symlink(files.back(), watched);
        }
        // A timer too slow to matter beside a link: what wakes a watch below is inotify.
        watches.push_back(std::make_unique<FileWatch>(watched, FileWatch::Options{true, 1h, {}}));
        if (!watches.back()->HasOwnInstance()) GTEST_SKIP() << "no instance of its own for watch " << i;
    }
    for (auto& watch : watches) watch->Drain();  // the files' creation, heard by the first watches
    for (int appended = 0; appended < kWatches; ++appended) {
        SCOPED_TRACE("append to file " + std::to_string(appended));
        std::ofstream(files[appended], std::ios::app) << "more\n";
        // The append's events are queued before the write returns: no other watch can become readable later.
        ASSERT_TRUE(Readable(watches[appended]->Handle(), kEventMs));
        for (int i = 0; i < kWatches; ++i) {
            if (i != appended) {
                EXPECT_FALSE(Readable(watches[i]->Handle(), 0)) << "watch " << i;
            }
        }
        watches[appended]->Drain();
        EXPECT_FALSE(Readable(watches[appended]->Handle(), 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FileWatchOfItsOwn, testing::ValuesIn(kLayouts), NameFrom<&Layout::name>);

// Beyond the budget, watches share the process's instance: those within it keep waking alone, and the sharing
// ones wake together (the shared readiness is not filtered) while Drain passes each event to its watch.
TEST(FileWatch, BeyondTheBudgetWatchesShareTheProcesssInstance) {
    SKIP_WITHOUT_INOTIFY();
    constexpr int kOwn = 2, kWatches = 5;
    const InstanceBudget budget(kOwn);
    EXPECT_EQ(FileWatch::OwnInstanceBudget(), kOwn);
    TempFolder folder;
    std::vector<std::unique_ptr<FileWatch>> watches;
    SetTraceEnabled(true);
    std::string traced;
    {
        CapturedStderr captured;
        for (int i = 0; i < kWatches; ++i) {
            folder.Write("file" + std::to_string(i), "line\n");
            watches.push_back(std::make_unique<FileWatch>(folder / ("file" + std::to_string(i)), WithInotify()));
        }
        traced = captured.Text();
    }
    SetTraceEnabled(false);
    for (int i = 0; i < kWatches; ++i) {
        if (i < kOwn && !watches[i]->HasOwnInstance()) GTEST_SKIP() << "no instance of its own to be had";
        EXPECT_EQ(watches[i]->HasOwnInstance(), i < kOwn) << "watch " << i;
        EXPECT_EQ(watches[i]->Mode(), FileWatch::Serving::Events) << "watch " << i;
    }
    std::string expected;
    for (int i = kOwn; i < kWatches; ++i)
        expected += "lx-trace: " + (folder / ("file" + std::to_string(i))) +
                    ": sharing the process's inotify instance: the budget of 2 instances of its own is spent\n";
    EXPECT_EQ(traced, expected);
    for (auto& watch : watches) watch->Drain();

    const auto readable = [&] {
        std::vector<bool> result;
        for (auto& watch : watches) result.push_back(Readable(watch->Handle(), 0));
        return result;
    };
    std::ofstream(folder / "file3", std::ios::app) << "more\n";
    ASSERT_TRUE(Readable(watches[3]->Handle(), kEventMs));
    EXPECT_EQ(readable(), (std::vector<bool>{false, false, true, true, true}));
    watches[2]->Drain();  // reads the shared instance: the event is file3's
    EXPECT_EQ(readable(), (std::vector<bool>{false, false, false, true, false}));
    watches[3]->Drain();
    EXPECT_EQ(readable(), (std::vector<bool>(kWatches, false)));

    // An append to a file of a watch within the budget wakes no other watch of its own; the shared instance
    // hears the folder, so the sharing watches wake, and a drain finds nothing of theirs.
    std::ofstream(folder / "file1", std::ios::app) << "more\n";
    ASSERT_TRUE(Readable(watches[1]->Handle(), kEventMs));
    EXPECT_EQ(readable(), (std::vector<bool>{false, true, true, true, true}));
    watches[1]->Drain();
    watches[4]->Drain();
    EXPECT_EQ(readable(), (std::vector<bool>(kWatches, false)));

    // A watch within the budget that ends leaves its place to the next watch made.
    watches[0].reset();
    FileWatch next(folder / "file0", WithInotify());
    EXPECT_TRUE(next.HasOwnInstance());
}

TEST(FileWatch, CreatingTheFileWakesItsWatch) {
    TempFolder folder;
    FileWatch watch(folder / "watched", WithInotify());
    folder.Write("watched", "new\n");
    EXPECT_TRUE(Readable(watch.Handle(), kEventMs));
}

// Another file in the folder may wake the watch (its creation does, through either kind of instance), but once
// drained the watch is not signalled.
TEST(FileWatch, ChangesToOtherFilesInTheFolderAreNotPassedOn) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const InstanceBudget budget(kind.budget);
        TempFolder folder;
        FileWatch watch(folder / "watched", WithInotify());
        folder.Write("other", "line\n");
        std::ofstream(folder / "other", std::ios::app) << "more\n";
        EXPECT_TRUE(Readable(watch.Handle(), kEventMs));  // the instance has the events
        watch.Drain();
        EXPECT_FALSE(Readable(watch.Handle(), 0));
    }
}

// Watches beyond the budget share the instance: whoever drains passes an event on to the watch it names, and
// more watches than the per-user instance limit all serve by events, whatever the budget.
TEST(FileWatch, WatchesShareOneInstanceAndPassEventsOn) {
    SKIP_WITHOUT_INOTIFY();
    const InstanceBudget budget(0);
    TempFolder folder;
    FileWatch first(folder / "first", WithInotify());
    FileWatch second(folder / "second", WithInotify());
    folder.Write("second", "line\n");
    ASSERT_TRUE(Readable(second.Handle(), kEventMs));
    first.Drain();  // reads the instance: the event is second's
    EXPECT_FALSE(Readable(first.Handle(), 0));
    EXPECT_TRUE(Readable(second.Handle(), 0));
    second.Drain();
    EXPECT_FALSE(Readable(second.Handle(), 0));

    std::vector<std::unique_ptr<TempFolder>> folders;
    std::vector<std::unique_ptr<FileWatch>> watches;
    for (int i = 0; i < 200; ++i) {
        folders.push_back(std::make_unique<TempFolder>());
        watches.push_back(std::make_unique<FileWatch>(*folders.back() / "watched", WithInotify()));
        ASSERT_EQ(watches.back()->Mode(), FileWatch::Serving::Events) << "watch " << i;
    }
    folders[150]->Write("watched", "line\n");
    ASSERT_TRUE(Readable(watches[150]->Handle(), kEventMs));
    watches[3]->Drain();
    EXPECT_TRUE(Readable(watches[150]->Handle(), 0));
}

// Two watches of one folder share its inotify watch: the one left still hears the folder.
TEST(FileWatch, TheFolderStaysWatchedWhileOneWatchOfItIsLeft) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const InstanceBudget budget(kind.budget);
        TempFolder folder;
        FileWatch kept(folder / "watched", WithInotify());
        { FileWatch gone(folder / "watched", WithInotify()); }
        folder.Write("watched", "line\n");
        EXPECT_TRUE(Readable(kept.Handle(), kEventMs));
        kept.Drain();
        EXPECT_FALSE(Readable(kept.Handle(), 0));
    }
}

// A folder that does not exist yet, or goes away, is served by the timer until it can be watched.
TEST(FileWatch, MissingFolderServesByTimerUntilItExists) {
    SKIP_WITHOUT_INOTIFY();
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const InstanceBudget budget(kind.budget);
        TempFolder parent;
        const std::string folder = parent / "later";
        FileWatch watch(folder + "/watched", WithInotify());
        EXPECT_EQ(watch.Mode(), FileWatch::Serving::Timer);
        EXPECT_EQ(watch.TimerPeriod(), 1s);

        std::filesystem::create_directory(folder);
        watch.Drain();
        EXPECT_EQ(watch.Mode(), FileWatch::Serving::Events);
        EXPECT_EQ(watch.TimerPeriod(), 0ns);
        std::ofstream(folder + "/watched") << "line\n";
        EXPECT_TRUE(Readable(watch.Handle(), kEventMs));

        std::filesystem::remove_all(folder);
        ASSERT_TRUE(Readable(watch.Handle(), kEventMs));
        watch.Drain();
        EXPECT_EQ(watch.Mode(), FileWatch::Serving::Timer);
    }
}

TEST(FileWatch, InotifySwitchedOffServesByTimerAlone) {
    TempFolder folder;
    {
        const InotifySwitchedOff off;
        FileWatch watch(folder / "watched");
        EXPECT_EQ(watch.Mode(), FileWatch::Serving::Timer);
        EXPECT_EQ(watch.TimerPeriod(), 1s);
        watch.Drain();  // tries nothing more
        EXPECT_EQ(watch.Mode(), FileWatch::Serving::Timer);
    }
    SKIP_WITHOUT_INOTIFY();
    FileWatch watch(folder / "watched");
    EXPECT_EQ(watch.Mode(), FileWatch::Serving::Events);
}

// The timer makes the descriptor readable with nothing changed, and draining clears it. The period is the
// test's, so the wait is for a timer the test armed.
TEST(FileWatch, TheTimerWakesTheWatch) {
    TempFolder folder;
    FileWatch watch(folder / "watched", {false, 2ms, {}});
    EXPECT_EQ(watch.TimerPeriod(), 2ms);
    ASSERT_TRUE(Readable(watch.Handle(), kEventMs));
    watch.Drain();
    ASSERT_TRUE(Readable(watch.Handle(), kEventMs));
}

// On a network file system inotify sees only this machine's writers: the timer serves beside it, so that a
// remote writer's line is found at the next tick. The folder is taken for one on a network mount; a local one
// is served by events alone.
TEST(FileWatch, OnANetworkFileSystemTheTimerServesBesideInotify) {
    SKIP_WITHOUT_INOTIFY();
    TempFolder folder;
    for (const bool remote : {false, true}) {
        std::vector<std::string> asked;
        FileWatch::Options options{true, 3ms, {}};
        options.isRemoteFolder = [&](const std::string& checked) {
            asked.push_back(checked);
            return remote;
        };
        FileWatch watch(folder / "watched", options);
        EXPECT_EQ(asked, std::vector<std::string>{folder.Path().string()});
        EXPECT_EQ(watch.Mode(), remote ? FileWatch::Serving::EventsAndTimer : FileWatch::Serving::Events);
        EXPECT_EQ(watch.TimerPeriod(), remote ? 3ms : 0ms);
        // Nothing changes the file: only the timer can make the handle readable.
        if (remote) {
            EXPECT_TRUE(Readable(watch.Handle(), kEventMs));
        }
    }
    // Beside inotify there, the timer beats often enough that a remote append is seen within a fraction of a
    // second, whatever longer period the watch was given for the other reasons.
    FileWatch::Options slow{true, std::chrono::seconds(1), [](const std::string&) { return true; }};
    EXPECT_EQ(FileWatch(folder / "watched", slow).TimerPeriod(), FileWatch::kRemotePeriod);
}

// The file systems taken for network ones are those that lxcomm's waiter takes for them too.
TEST(FileWatch, NetworkFileSystemsAreTheSharedList) {
    std::vector<std::uint32_t> listed;
    for (const auto& entry : LoadCases("remote-file-systems", "cases"))
        listed.push_back(static_cast<std::uint32_t>(std::stoul(entry.at("type").get<std::string>(), nullptr, 16)));
    const auto known = FileWatch::RemoteFileSystems();
    EXPECT_EQ(std::vector<std::uint32_t>(known.begin(), known.end()), listed);
}

// A file that is a link into another folder is heard where it leads: an append there wakes the watch by its
// event, though the timer, there for what a link may be changed to, is an hour away.
TEST(FileWatch, ALinkIsHeardWhereItLeads) {
    SKIP_WITHOUT_INOTIFY();
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const InstanceBudget budget(kind.budget);
        TempFolder watched, elsewhere;
        elsewhere.Write("target", "line\n");
        std::filesystem::create_symlink(elsewhere / "target", watched / "watched");
        FileWatch watch(watched / "watched", {true, 1h, {}});
        EXPECT_EQ(watch.Mode(), FileWatch::Serving::EventsAndTimer);
        std::ofstream(elsewhere / "target", std::ios::app) << "more\n";
        EXPECT_TRUE(Readable(watch.Handle(), kEventMs));
        watch.Drain();
        EXPECT_FALSE(Readable(watch.Handle(), 0));
    }
}

// A folder that is a link, pointed elsewhere (ln -sfn, then mv -T): nothing in the old folder tells, so the
// timer wakes the watch, and the drain after it watches the folder the link leads to now.
TEST(FileWatch, ALinkOnTheWayIsFollowedWhenItChanges) {
    SKIP_WITHOUT_INOTIFY();
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const InstanceBudget budget(kind.budget);
        TempFolder top;
        std::filesystem::create_directory(top / "one");
        std::filesystem::create_directory(top / "two");
        std::filesystem::create_directory_symlink("one", top / "channel");
        {
            FileWatch watch(top / "channel/watched", {true, 1h, {}});
            EXPECT_EQ(watch.Mode(), FileWatch::Serving::EventsAndTimer);
            std::filesystem::create_directory_symlink("two", top / "channel.new");
            std::filesystem::rename(top / "channel.new", top / "channel");
            watch.Drain();  // as after the timer
            std::ofstream(top / "two/watched") << "line\n";
            EXPECT_TRUE(Readable(watch.Handle(), kEventMs));
        }
        FileWatch watch(top / "channel/watched", {true, 3ms, {}});
        EXPECT_TRUE(Readable(watch.Handle(), kEventMs)) << "the timer serves beside";
    }
}

// With tracing on, each fallback to the timer is named once, with its reason.
TEST(FileWatch, AFallbackToTheTimerIsTraced) {
    SKIP_WITHOUT_INOTIFY();
    TempFolder parent;
    SetTraceEnabled(true);
    std::string traced;
    {
        CapturedStderr captured;
        FileWatch watch(parent / "later/watched", WithInotify());
        watch.Drain();
        traced = captured.Text();
    }
    SetTraceEnabled(false);
    EXPECT_EQ(traced, "lx-trace: " + (parent / "later/watched") +
                          ": waiting by the timer: the folder cannot be watched: No such file or directory\n");
}

// A child made by fork that goes on using its copy of a watch (draining it, or destroying it) takes nothing
// from the parent: the parent's watch still wakes for the parent's change and keeps its watches, and the
// child's copy wakes for the child's change.
TEST(FileWatch, AForkedChildUsingItsCopyTakesNothingFromTheParent) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const InstanceBudget budget(kind.budget);
        for (const bool destroys : {false, true}) {
            SCOPED_TRACE(destroys ? "the child destroys its copy" : "the child drains its copy");
            TempFolder folder;
            folder.Write("watched", "one\n");
            auto watch = std::make_unique<FileWatch>(folder / "watched", WithInotify());
            if (watch->Mode() != FileWatch::Serving::Events) GTEST_SKIP() << "no inotify instance to share";
            watch->Drain();
            int toChild[2], toParent[2];
            ASSERT_EQ(pipe(toChild), 0);
            ASSERT_EQ(pipe(toParent), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            char byte = 0;
            if (child == 0) {
                // Once the parent's append is queued: a child that read the parent's instance would take it.
                if (read(toChild[0], &byte, 1) != 1) _exit(3);
                watch->Drain();
                if (destroys) watch.reset();
                if (write(toParent[1], "x", 1) != 1 || read(toChild[0], &byte, 1) != 1) _exit(3);
                if (watch) {
                    watch->Drain();
                    std::ofstream(folder / "watched", std::ios::app) << "child\n";
                    if (!Readable(watch->Handle(), kEventMs)) _exit(2);
                }
                _exit(0);
            }
            std::ofstream(folder / "watched", std::ios::app) << "parent\n";
            ASSERT_EQ(write(toChild[1], "x", 1), 1);
            ASSERT_EQ(read(toParent[0], &byte, 1), 1);
            EXPECT_TRUE(Readable(watch->Handle(), kEventMs));
            watch->Drain();
            EXPECT_EQ(watch->Mode(), FileWatch::Serving::Events);
            ASSERT_EQ(write(toChild[1], "x", 1), 1);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            watch->Drain();
            std::ofstream(folder / "watched", std::ios::app) << "after\n";
            EXPECT_TRUE(Readable(watch->Handle(), kEventMs));
            for (const int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
        }
    }
}

}  // namespace

namespace {

// The watched folder is a mount point: unmounted, the watch goes on watching the path with the timer beside
// inotify, and once a file system is mounted there again, the next tick's Drain() watches the folder of the new
// mount, whose changes wake it at once.
TEST(FileWatch, AFolderMountedAgainIsWatchedAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can mount";
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const InstanceBudget budget(kind.budget);
        TempFolder folder;
        const std::string point = folder / "point";
        ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
        if (mount("first", point.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount tmpfs here";
        // A timer too slow to matter: what wakes the watch below is inotify.
        FileWatch watch(point + "/watched", {true, std::chrono::hours(1), {}});
        if (watch.Mode() != FileWatch::Serving::Events) {
            umount(point.c_str());
            GTEST_SKIP() << "no inotify instance";
        }
        ASSERT_EQ(umount(point.c_str()), 0);
        EXPECT_TRUE(Readable(watch.Handle(), kEventMs));
        watch.Drain();
        EXPECT_EQ(watch.Mode(), FileWatch::Serving::EventsAndTimer);
        ASSERT_EQ(mount("second", point.c_str(), "tmpfs", 0, nullptr), 0);
        watch.Drain();  // as the timer's tick would have it
        EXPECT_FALSE(Readable(watch.Handle(), 0));
        std::ofstream(point + "/watched", std::ios::app) << "in the new mount\n";
        EXPECT_TRUE(Readable(watch.Handle(), kEventMs));
        watch.Drain();
        umount(point.c_str());
    }
}

}  // namespace
