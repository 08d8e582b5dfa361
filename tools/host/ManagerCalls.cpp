#include "host/ManagerCalls.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <span>
#include <string>

#include "host/HostFailure.h"
#include "kap/KapBSTR.h"
#include "kap/KapComPtr.h"
#include "kap/KapResult.h"

namespace {

// The component reports a message file it cannot open or write as E_UNEXPECTED with its own description;
// the system call that failed left its reason in errno (cleared before the call). The reason is added to the
// description, which stays as the component gave it.
void AddSystemReason(HostFailure& failure, int error) {
    if (failure.hr != E_UNEXPECTED || error == 0) return;
    failure.description += " (";
    failure.description += std::strerror(error);
    failure.description += ")";
}

// Checks the result of a call that touches the message files, `error` being errno right after it: a failure
// carries the system's reason when there is one.
void CheckFileCall(HRESULT hr, int error, const std::string& step) {
    try {
        CheckCall(hr, step);
    } catch (HostFailure& failure) {
        AddSystemReason(failure, error);
        throw;
    }
}

class DirectCalls final : public ManagerCalls {
public:
    explicit DirectCalls(ILXCommunicationManager* manager) : m_manager(manager) {
        if (FAILED(m_manager->QueryInterface(IID_ILXCommunicationManager2, m_second.OutObject()))) m_second.Reset();
        if (FAILED(m_manager->QueryInterface(IID_ILXCommunicationManager3, m_third.OutObject()))) m_third.Reset();
        // A missing interface is an answer, not a failure: whatever it left as error info is dropped.
        ClearErrorInfo();
    }

    void ProcessIncomingMessages() override {
        errno = 0;
        const HRESULT hr = m_manager->ProcessIncomingMessages();
        CheckFileCall(hr, errno, "ProcessIncomingMessages");
    }
    void WriteMessage(LONG type, const std::string& text1, const std::string& text2) override {
        const KapBSTR first(text1), second(text2);
        errno = 0;
        const HRESULT hr = m_manager->WriteMessage(type, first, second);
        CheckFileCall(hr, errno, "WriteMessage");
    }
    LONG Advise(ILXCommunicationEvents* sink) override {
        LONG cookie = -1;
        CheckCall(m_manager->Advise(sink, &cookie), "Advise");
        return cookie;
    }
    LONG AdviseAfter(ILXCommunicationEvents* sink, LONG afterId) override {
        if (!m_third) throw HostFailure("AdviseAfter", E_NOINTERFACE, "The component has no ILXCommunicationManager3.");
        LONG cookie = -1;
        CheckCall(m_third->AdviseAfter(sink, afterId, &cookie), "AdviseAfter");
        return cookie;
    }
    void Unadvise(LONG cookie) override { CheckCall(m_manager->Unadvise(cookie), "Unadvise"); }
    std::optional<int> WaitHandle() override {
        if (!m_second) return std::nullopt;
        LONG handle = -1;
        CheckCall(m_second->get_WaitHandle(&handle), "WaitHandle");
        return static_cast<int>(handle);
    }
    void ProcessIncomingMessagesNow() override {
        errno = 0;
        const HRESULT hr = m_second->ProcessIncomingMessagesNow();
        CheckFileCall(hr, errno, "ProcessIncomingMessagesNow");
    }

private:
    ILXCommunicationManager* m_manager;
    KapComPtr<ILXCommunicationManager2> m_second;  // null when the component lacks it
    KapComPtr<ILXCommunicationManager3> m_third;   // null when the component lacks it
};

// The members of the component's interface that the host calls by name, each looked up once by its name.
// A call names its member, never a position, and its name in reports is the one looked up.
enum class Member : std::size_t {
    ProcessIncomingMessages,
    WriteMessage,
    Advise,
    Unadvise,
    WaitHandle,
    ProcessIncomingMessagesNow,
    AdviseAfter,
};

// What a component may lack: a member of a group that has no name makes the whole group missing.
enum class Group : std::size_t {
    Always,       // every component has it: a missing name is a failure
    EventDriven,  // WaitHandle and ProcessIncomingMessagesNow: a component without them is polled
    Resumes,      // AdviseAfter
};

struct MemberEntry {
    Member member;
    const char* name;
    Group group;
    WORD flags;      // how it is invoked
    bool filesCall;  // it touches the message files: a failure carries the system's reason
    // What it gives back, a 32-bit integer, named in the failure when it comes back as something else;
    // null when it gives nothing.
    const char* gives;
};

// Looked up in this order.
constexpr MemberEntry kMembers[] = {
    {Member::ProcessIncomingMessages, "ProcessIncomingMessages", Group::Always, DISPATCH_METHOD, true, nullptr},
    {Member::WriteMessage, "WriteMessage", Group::Always, DISPATCH_METHOD, true, nullptr},
    {Member::Advise, "Advise", Group::Always, DISPATCH_METHOD, false, "cookie"},
    {Member::Unadvise, "Unadvise", Group::Always, DISPATCH_METHOD, false, nullptr},
    {Member::WaitHandle, "WaitHandle", Group::EventDriven, DISPATCH_PROPERTYGET, false, "handle"},
    {Member::ProcessIncomingMessagesNow, "ProcessIncomingMessagesNow", Group::EventDriven, DISPATCH_METHOD, true,
     nullptr},
    {Member::AdviseAfter, "AdviseAfter", Group::Resumes, DISPATCH_METHOD, false, "cookie"},
};
constexpr std::size_t kMemberCount = std::size(kMembers);

// Each member's row stands where the member's value points, so the table is indexed by the member.
constexpr bool RowsInMemberOrder() {
    for (std::size_t i = 0; i < kMemberCount; ++i)
        if (static_cast<std::size_t>(kMembers[i].member) != i) return false;
    return true;
}
static_assert(RowsInMemberOrder(), "kMembers lists each member at the position of its value");

constexpr const MemberEntry& EntryOf(Member member) { return kMembers[static_cast<std::size_t>(member)]; }

class DispatchCalls final : public ManagerCalls {
public:
    explicit DispatchCalls(IDispatch* dispatch) : m_dispatch(dispatch) {
        m_has.fill(true);
        for (const MemberEntry& entry : kMembers) {
            std::u16string name(entry.name, entry.name + std::strlen(entry.name));
            LPOLESTR names[] = {name.data()};
            const HRESULT hr =
                m_dispatch->GetIDsOfNames(GUID_NULL, names, 1, 0, &m_ids[static_cast<std::size_t>(entry.member)]);
            if (entry.group != Group::Always && hr == DISP_E_UNKNOWNNAME) {
                m_has[static_cast<std::size_t>(entry.group)] = false;
                ClearErrorInfo();  // an answer, not a failure: its error info is dropped
                continue;
            }
            CheckCall(hr, std::string("GetIDsOfNames(") + entry.name + ")");
        }
    }

    void ProcessIncomingMessages() override { Call(Member::ProcessIncomingMessages, {}); }
    void WriteMessage(LONG type, const std::string& text1, const std::string& text2) override {
        const KapBSTR first(text1), second(text2);
        // Arguments go in reverse order: the last one first.
        std::array<VARIANT, 3> args{};
        args[0].vt = VT_BSTR;
        args[0].bstrVal = second;
        args[1].vt = VT_BSTR;
        args[1].bstrVal = first;
        args[2].vt = VT_I4;
        args[2].lVal = type;
        Call(Member::WriteMessage, args);
    }
    LONG Advise(ILXCommunicationEvents* sink) override {
        std::array<VARIANT, 1> args{};
        args[0].vt = VT_UNKNOWN;
        args[0].punkVal = sink;
        return Call(Member::Advise, args);
    }
    LONG AdviseAfter(ILXCommunicationEvents* sink, LONG afterId) override {
        if (!Has(Group::Resumes))
            throw HostFailure("AdviseAfter", DISP_E_UNKNOWNNAME, "The component has no AdviseAfter.");
        std::array<VARIANT, 2> args{};
        args[0].vt = VT_I4;
        args[0].lVal = afterId;
        args[1].vt = VT_UNKNOWN;
        args[1].punkVal = sink;
        return Call(Member::AdviseAfter, args);
    }
    void Unadvise(LONG cookie) override {
        std::array<VARIANT, 1> args{};
        args[0].vt = VT_I4;
        args[0].lVal = cookie;
        Call(Member::Unadvise, args);
    }
    std::optional<int> WaitHandle() override {
        if (!Has(Group::EventDriven)) return std::nullopt;
        return static_cast<int>(Call(Member::WaitHandle, {}));
    }
    void ProcessIncomingMessagesNow() override { Call(Member::ProcessIncomingMessagesNow, {}); }

private:
    bool Has(Group group) const { return m_has[static_cast<std::size_t>(group)]; }

    // Invokes `member` as its entry says. The arguments are borrowed: their strings and interfaces stay the
    // caller's. Gives the 32-bit integer the member gives, or 0 for one that gives nothing.
    LONG Call(Member member, std::span<VARIANT> args) {
        const MemberEntry& entry = EntryOf(member);
        VARIANT result;
        VariantInit(&result);
        Invoke(entry, args, entry.gives ? &result : nullptr);
        if (!entry.gives) return 0;
        if (result.vt != VT_I4) {
            VariantClear(&result);
            throw HostFailure(entry.name, E_UNEXPECTED,
                              std::string("The ") + entry.gives + " did not come back as a 32-bit integer.");
        }
        return result.lVal;
    }

    void Invoke(const MemberEntry& entry, std::span<VARIANT> args, VARIANT* result) {
        DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        EXCEPINFO exception{};
        UINT argError = 0;
        errno = 0;
        HRESULT hr = m_dispatch->Invoke(m_ids[static_cast<std::size_t>(entry.member)], GUID_NULL, 0, entry.flags,
                                        &params, result, &exception, &argError);
        const int error = errno;
        if (SUCCEEDED(hr)) {
            ClearExcepInfo(&exception);
            return;
        }
        std::string description;
        if (hr == DISP_E_EXCEPTION) {
            if (exception.pfnDeferredFillIn) exception.pfnDeferredFillIn(&exception);
            if (exception.scode != 0) hr = exception.scode;
            description = KapBSTR::FromBStr(exception.bstrDescription).ToString();
        }
        ClearExcepInfo(&exception);
        if (description.empty()) description = KapResult::FromErrorInfo(hr).GetDescription();
        if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW || hr == DISP_E_PARAMNOTFOUND)
            description += " (argument " + std::to_string(argError) + ")";
        HostFailure failure(std::string("Invoke(") + entry.name + ")", hr, description);
        if (entry.filesCall) AddSystemReason(failure, error);
        throw failure;
    }

    IDispatch* m_dispatch;
    std::array<DISPID, kMemberCount> m_ids{};
    std::array<bool, static_cast<std::size_t>(Group::Resumes) + 1> m_has{};  // by Group: whether its members have names
};

}  // namespace

std::unique_ptr<ManagerCalls> MakeDirectCalls(ILXCommunicationManager* manager) {
    return std::make_unique<DirectCalls>(manager);
}

std::unique_ptr<ManagerCalls> MakeDispatchCalls(IDispatch* dispatch) {
    return std::make_unique<DispatchCalls>(dispatch);
}
