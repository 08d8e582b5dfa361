// Helpers for the message channel and event delivery tests: a temporary project folder, a component object
// connected to a container whose project lies in it, container doubles that count and fail on demand, a
// recording event sink and the test clock.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CommunicationManager/CLXCommunicationManager.h"
#include "CommunicationManager/LXCommunicationEventsSink.h"
#include "CommunicationManager/messaging/CommunicationMessage.h"
#include "CommunicationManager/messaging/LineReader.h"
#include "container/SimpleContainer.h"
#include "kap/KapBSTR.h"
#include "kap/KapClock.h"
#include "kap/KapComPtr.h"
#include "posix/PosixFile.h"
#include "support/FoundationTestSupport.h"
#include "support/StandIn.h"
#include "support/TempFolder.h"

namespace testsupport {

// Appends with one write, as the peer does.
inline void AppendToFile(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

// Rewrites the file in place (same inode).
inline void OverwriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Puts a new file (new inode) in the place of the old one.
inline void ReplaceFile(const std::string& path, std::string_view bytes) {
    const std::string temporary = path + ".new";
    OverwriteFile(temporary, bytes);
    std::filesystem::rename(temporary, path);
}

// One message line as the peer writes it.
inline std::string Line(long id, std::string_view keyword, std::string_view text1 = "", std::string_view text2 = "") {
    return std::to_string(id) + "\t" + std::string(keyword) + "\t" + std::string(text1) + "\t" + std::string(text2) +
           "\r\n";
}

// The messages a reader that keeps only rising Ids (and skips over-long lines) takes from a file, as (Id, first text),
// in file order.
inline std::vector<std::pair<std::int32_t, std::string>> RisingIdMessages(const std::string& path) {
    std::vector<std::pair<std::int32_t, std::string>> messages;
    const std::string content = ReadWholeFile(path);
    std::string_view rest(content);
    for (std::size_t lineFeed; (lineFeed = rest.find('\n')) != std::string_view::npos;
         rest.remove_prefix(lineFeed + 1)) {
        std::string_view line = rest.substr(0, lineFeed);
        if (line.size() + 1 > kMaxMessageLineBytes) continue;  // readers skip it
        if (line.ends_with('\r')) line.remove_suffix(1);
        const MessageLineFields fields = SplitMessageLine(line);
        if (fields.Valid() && (messages.empty() || fields.id > messages.back().first))
            messages.emplace_back(fields.id, std::string(fields.text1));
    }
    return messages;
}

// The calendar clock set by the test; the system clock comes back when it goes.
class TestClock {
public:
    explicit TestClock(double start = 1000.0) : m_now(start) {
        KapSetClock([this] { return m_now; });
    }
    ~TestClock() { KapSetClock({}); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;
    void Set(double now) { m_now = now; }
    void Advance(double seconds) { m_now += seconds; }
    double Now() const { return m_now; }

private:
    double m_now;
};

// Reference counting shared by the doubles below; each answers IUnknown and its one interface.
template <class Interface, const IID& kIid>
using TestObject = StandIn<Interface, kIid>;

// A project whose path and result the test sets, counting its calls.
class FakeProject : public TestObject<ILXProject, IID_ILXProject> {
public:
    explicit FakeProject(std::string projectPath) : path(std::move(projectPath)) {}
    HRESULT GetProjectPath(BSTR* out) override {
        ++calls;
        if (FAILED(result)) return result;
        *out = KapBSTR(path).Copy();
        return result;
    }
    std::string path;
    HRESULT result = S_OK;
    int calls = 0;
};

// The POSIX disk manager's rules, with results, a composed path override and the MakePath arguments the
// test can look at.
class FakeDiskManager : public TestObject<ILXDiskManager, IID_ILXDiskManager> {
public:
    HRESULT SplitPath(BSTR path, BSTR* root, BSTR* folder, BSTR* name, BSTR* extension) override {
        ++splitCalls;
        if (FAILED(splitResult)) return splitResult;
        const auto parts = SplitPosixPath(KapBSTR::FromBStr(path).ToString());
        *root = KapBSTR(parts[0]).Copy();
        *folder = KapBSTR(parts[1]).Copy();
        *name = KapBSTR(parts[2]).Copy();
        *extension = KapBSTR(parts[3]).Copy();
        return splitResult;
    }
    HRESULT MakePath(BSTR root, BSTR folder, BSTR name, BSTR extension, BSTR* path) override {
        ++makeCalls;
        makeArguments = {KapBSTR::FromBStr(root).ToString(), KapBSTR::FromBStr(folder).ToString(),
                         KapBSTR::FromBStr(name).ToString(), KapBSTR::FromBStr(extension).ToString()};
        if (FAILED(makeResult)) return makeResult;
        const std::string composed =
            composedPath ? *composedPath
                         : MakePosixPath(makeArguments[0], makeArguments[1], makeArguments[2], makeArguments[3]);
        *path = KapBSTR(composed).Copy();
        return makeResult;
    }
    HRESULT splitResult = S_OK;
    HRESULT makeResult = S_OK;
    std::optional<std::string> composedPath;
    std::vector<std::string> makeArguments;
    int splitCalls = 0;
    int makeCalls = 0;
};

// A component object made the way a host makes it, optionally connected to a container root.
class Component {
public:
    explicit Component(ILXContainerRootServer* root = nullptr) {
        CKapUnknown* unknown = nullptr;
        if (FAILED(CreateCommunicationManager(&unknown)) || FAILED(unknown->FinalConstruct()))
            throw std::runtime_error("cannot create the component");
        m_object = static_cast<CLXCommunicationManager*>(unknown);
        unknown->DelegatedQueryInterface(IID_ILXCommunicationManager, reinterpret_cast<void**>(&m_manager));
        unknown->DelegatedRelease();  // the interface pointer keeps the object alive
        if (root) Connect(root);
    }
    ~Component() {
        if (!m_manager) return;
        if (m_root) Disconnect();
        m_manager->Release();
    }
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    void Connect(ILXContainerRootServer* root) {
        KapComPtr<ILXContainerRootConsumerServer> consumer;
        m_manager->QueryInterface(IID_ILXContainerRootConsumerServer, consumer.OutObject());
        KapComPtr<ILXContainerRootConsumed> consumed;
        root->QueryInterface(IID_ILXContainerRootConsumed, consumed.OutObject());
        if (consumer->OnConnect(consumed.Get()) != S_OK) throw std::runtime_error("OnConnect failed");
        m_root = KapComPtr<ILXContainerRootConsumed>(consumed.Get());
    }
    void Disconnect() {
        KapComPtr<ILXContainerRootConsumerServer> consumer;
        m_manager->QueryInterface(IID_ILXContainerRootConsumerServer, consumer.OutObject());
        consumer->OnDisconnect(m_root.Get());
        m_root.Reset();
    }

    // Hands the caller this object's reference and the connection, for a test that tears the object down
    // itself; the consumer face and the consumed root are what OnDisconnect needs.
    struct Handover {
        ILXCommunicationManager* manager;
        KapComPtr<ILXContainerRootConsumerServer> consumer;
        KapComPtr<ILXContainerRootConsumed> consumed;
    };
    Handover Hand() {
        Handover handover{m_manager, {}, std::move(m_root)};
        m_manager->QueryInterface(IID_ILXContainerRootConsumerServer, handover.consumer.OutObject());
        m_manager = nullptr;
        return handover;
    }

    ILXCommunicationManager* operator->() const { return m_manager; }
    CLXCommunicationManager& Object() const { return *m_object; }

    HRESULT Write(LONG type, std::string_view text1 = "", std::string_view text2 = "") const {
        const KapBSTR first(text1), second(text2);
        return m_manager->WriteMessage(type, first, second);
    }
    HRESULT Poll() const { return m_manager->ProcessIncomingMessages(); }

    // The state of the component's parts, read only.
    const ::ReadPosition& ReadPosition() const { return m_object->Incoming().ReadPosition(); }
    std::int32_t LastIncomingId() const { return m_object->Incoming().LastIncomingId(); }
    std::time_t LastPollTime() const { return m_object->Incoming().LastPollTime(); }
    std::int32_t OutgoingCount() const { return m_object->Outgoing().OutgoingCount(); }
    std::vector<ILXCommunicationEvents*> Sinks() const {
        std::vector<ILXCommunicationEvents*> sinks;
        for (std::size_t slot = 0; slot < m_object->Sinks().Size(); ++slot) sinks.push_back(m_object->Sinks().At(slot));
        return sinks;
    }

private:
    CLXCommunicationManager* m_object = nullptr;
    ILXCommunicationManager* m_manager = nullptr;
    KapComPtr<ILXContainerRootConsumed> m_root;
};

// A root built on the simple container with its project in `folder`: message files are folder/<name>.txt.
inline KapComPtr<ILXContainerRootServer> MakeRoot(const std::string& folder) {
    ILXContainerRootServer* root = nullptr;
    if (FAILED(LXCreateSimpleContainerRoot(folder + "/project.lxproj", &root)))
        throw std::runtime_error("cannot create the container root");
    return KapComPtr<ILXContainerRootServer>::Attach(root);
}

inline KapComPtr<ILXContainerRootServer> MakeRoot(ILXProject* project, ILXDiskManager* diskManager) {
    ILXContainerRootServer* root = nullptr;
    if (FAILED(LXCreateSimpleContainerRoot(project, diskManager, &root)))
        throw std::runtime_error("cannot create the container root");
    return KapComPtr<ILXContainerRootServer>::Attach(root);
}

// One OnMessage call as a sink saw it.
struct Delivery {
    int sink;  // the recording sink's tag
    LONG type;
    std::u16string text1;
    std::u16string text2;
    LONG id = 0;  // handed to a sink that hears Ids (IdRecordingSink)
    std::string Text1() const { return Utf16ToUtf8(text1); }
    std::string Text2() const { return Utf16ToUtf8(text2); }
};

using DeliveryLog = std::vector<Delivery>;

// Records every OnMessage into a log shared with other sinks; `onMessage`, when set, runs after recording
// and gives the result (S_OK otherwise).
class RecordingSink : public TestObject<ILXCommunicationEvents, IID_ILXCommunicationEvents> {
public:
    RecordingSink(int sinkTag, DeliveryLog& log) : tag(sinkTag), m_log(log) {}
    HRESULT OnMessage(LONG type, BSTR text1, BSTR text2) override {
        m_log.push_back({tag, type, std::u16string(KapBSTR::FromBStr(text1).View()),
                         std::u16string(KapBSTR::FromBStr(text2).View())});
        return onMessage ? onMessage(m_log.back()) : S_OK;
    }
    int tag;
    std::function<HRESULT(const Delivery&)> onMessage;

private:
    DeliveryLog& m_log;
};

// The same for a sink that hears each message's Id (ILXCommunicationEvents2).
class IdRecordingSink : public CLXCommunicationEventsSink2 {
public:
    IdRecordingSink(int sinkTag, DeliveryLog& log) : tag(sinkTag), m_log(log) {}
    HRESULT OnMessageWithId(LONG id, LONG type, BSTR text1, BSTR text2) override {
        m_log.push_back({tag, type, std::u16string(KapBSTR::FromBStr(text1).View()),
                         std::u16string(KapBSTR::FromBStr(text2).View()), id});
        return S_OK;
    }
    int tag;

private:
    DeliveryLog& m_log;
};

// The log as "sink:text1" entries, for compact comparisons.
inline std::vector<std::string> Summary(const DeliveryLog& log) {
    std::vector<std::string> out;
    for (const Delivery& d : log) out.push_back(std::to_string(d.sink) + ":" + d.Text1());
    return out;
}

// The usual set-up: a temporary project folder, a connected component, the test clock.
class ChannelTest : public ::testing::Test {
protected:
    TempFolder folder;
    TestClock clock;
    KapComPtr<ILXContainerRootServer> root = MakeRoot(folder.Path());
    Component component{root.Get()};
    const std::string incoming = folder / "ToOrinServer.txt";
    const std::string outgoing = folder / "FromOrinServer.txt";
    DeliveryLog log;

    // Moves the clock to the next second, so the next poll is due.
    HRESULT PollNextSecond() {
        clock.Advance(1.0);
        return component.Poll();
    }
    LONG Advise(ILXCommunicationEvents* sink) {
        LONG cookie = -1;
        const HRESULT hr = component->Advise(sink, &cookie);
        if (FAILED(hr)) throw std::runtime_error("Advise failed");
        return cookie;
    }
};

}  // namespace testsupport
