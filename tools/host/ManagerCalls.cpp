#include "host/ManagerCalls.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "host/HostFailure.h"
#include "kap/KapBSTR.h"
#include "kap/KapComPtr.h"
#include "kap/KapResult.h"

namespace {

// Drops error info that an earlier call may have left, so a failure is described by its own.
void ForgetErrorInfo() { SetErrorInfo(0, nullptr); }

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
        ForgetErrorInfo();
    }

    void ProcessIncomingMessages() override {
        ForgetErrorInfo();
        errno = 0;
        const HRESULT hr = m_manager->ProcessIncomingMessages();
        CheckFileCall(hr, errno, "ProcessIncomingMessages");
    }
    void WriteMessage(LONG type, const std::string& text1, const std::string& text2) override {
        const KapBSTR first(text1), second(text2);
        ForgetErrorInfo();
        errno = 0;
        const HRESULT hr = m_manager->WriteMessage(type, first, second);
        CheckFileCall(hr, errno, "WriteMessage");
    }
    LONG Advise(ILXCommunicationEvents* sink) override {
        LONG cookie = -1;
        ForgetErrorInfo();
        CheckCall(m_manager->Advise(sink, &cookie), "Advise");
        return cookie;
    }
    LONG AdviseAfter(ILXCommunicationEvents* sink, LONG afterId) override {
        if (!m_third) throw HostFailure("AdviseAfter", E_NOINTERFACE, "The component has no ILXCommunicationManager3.");
        LONG cookie = -1;
        ForgetErrorInfo();
        CheckCall(m_third->AdviseAfter(sink, afterId, &cookie), "AdviseAfter");
        return cookie;
    }
    void Unadvise(LONG cookie) override {
        ForgetErrorInfo();
        CheckCall(m_manager->Unadvise(cookie), "Unadvise");
    }
    std::optional<int> WaitHandle() override {
        if (!m_second) return std::nullopt;
        LONG handle = -1;
        ForgetErrorInfo();
        CheckCall(m_second->get_WaitHandle(&handle), "WaitHandle");
        return static_cast<int>(handle);
    }
    void ProcessIncomingMessagesNow() override {
        ForgetErrorInfo();
        errno = 0;
        const HRESULT hr = m_second->ProcessIncomingMessagesNow();
        CheckFileCall(hr, errno, "ProcessIncomingMessagesNow");
    }

private:
    ILXCommunicationManager* m_manager;
    KapComPtr<ILXCommunicationManager2> m_second;  // null when the component lacks it
    KapComPtr<ILXCommunicationManager3> m_third;   // null when the component lacks it
};

class DispatchCalls final : public ManagerCalls {
public:
    explicit DispatchCalls(IDispatch* dispatch) : m_dispatch(dispatch) {
        static constexpr std::array<std::u16string_view, 7> kNames{
            u"ProcessIncomingMessages",    u"WriteMessage", u"Advise", u"Unadvise", u"WaitHandle",
            u"ProcessIncomingMessagesNow", u"AdviseAfter"};
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            std::u16string name(kNames[i]);
            LPOLESTR names[] = {name.data()};
            ForgetErrorInfo();
            const HRESULT hr = m_dispatch->GetIDsOfNames(GUID_NULL, names, 1, 0, &m_ids[i]);
            // The event-driven pair is optional (a component without it is polled), and so is AdviseAfter.
            if (i >= kFirstOptional && hr == DISP_E_UNKNOWNNAME) {
                (i == kAdviseAfter ? m_resumes : m_eventDriven) = false;
                ForgetErrorInfo();
                continue;
            }
            CheckCall(hr, "GetIDsOfNames(" + Utf16ToUtf8(kNames[i]) + ")");
        }
    }

    void ProcessIncomingMessages() override { Call(0, "ProcessIncomingMessages", {}, nullptr, true); }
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
        Call(1, "WriteMessage", args, nullptr, true);
    }
    LONG Advise(ILXCommunicationEvents* sink) override {
        std::array<VARIANT, 1> args{};
        args[0].vt = VT_UNKNOWN;
        args[0].punkVal = sink;
        return CookieOf(2, "Advise", args);
    }
    LONG AdviseAfter(ILXCommunicationEvents* sink, LONG afterId) override {
        if (!m_resumes) throw HostFailure("AdviseAfter", DISP_E_UNKNOWNNAME, "The component has no AdviseAfter.");
        std::array<VARIANT, 2> args{};
        args[0].vt = VT_I4;
        args[0].lVal = afterId;
        args[1].vt = VT_UNKNOWN;
        args[1].punkVal = sink;
        return CookieOf(kAdviseAfter, "AdviseAfter", args);
    }
    void Unadvise(LONG cookie) override {
        std::array<VARIANT, 1> args{};
        args[0].vt = VT_I4;
        args[0].lVal = cookie;
        Call(3, "Unadvise", args, nullptr);
    }
    std::optional<int> WaitHandle() override {
        if (!m_eventDriven) return std::nullopt;
        VARIANT result;
        VariantInit(&result);
        Call(4, "WaitHandle", {}, &result, false, DISPATCH_PROPERTYGET);
        if (result.vt != VT_I4) {
            VariantClear(&result);
            throw HostFailure("WaitHandle", E_UNEXPECTED, "The handle did not come back as a 32-bit integer.");
        }
        return static_cast<int>(result.lVal);
    }
    void ProcessIncomingMessagesNow() override { Call(5, "ProcessIncomingMessagesNow", {}, nullptr, true); }

private:
    // Calls a method that gives a cookie.
    LONG CookieOf(std::size_t method, const char* name, std::span<VARIANT> args) {
        VARIANT result;
        VariantInit(&result);
        Call(method, name, args, &result);
        if (result.vt != VT_I4) {
            VariantClear(&result);
            throw HostFailure(name, E_UNEXPECTED, "The cookie did not come back as a 32-bit integer.");
        }
        return result.lVal;
    }

    // The arguments are borrowed: their strings and interfaces stay the caller's.
    // `filesCall`: the method touches the message files, and a failure carries the system's reason.
    void Call(std::size_t method, const char* name, std::span<VARIANT> args, VARIANT* result, bool filesCall = false,
              WORD flags = DISPATCH_METHOD) {
        DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        EXCEPINFO exception{};
        UINT argError = 0;
        ForgetErrorInfo();
        errno = 0;
        HRESULT hr = m_dispatch->Invoke(m_ids[method], GUID_NULL, 0, flags, &params, result, &exception, &argError);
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
        if (description.empty()) description = DescribeFailure(hr);
        if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW || hr == DISP_E_PARAMNOTFOUND)
            description += " (argument " + std::to_string(argError) + ")";
        HostFailure failure(std::string("Invoke(") + name + ")", hr, description);
        if (filesCall) AddSystemReason(failure, error);
        throw failure;
    }

    static constexpr std::size_t kFirstOptional = 4;
    static constexpr std::size_t kAdviseAfter = 6;
    IDispatch* m_dispatch;
    std::array<DISPID, 7> m_ids{};
    bool m_eventDriven = true;  // WaitHandle and ProcessIncomingMessagesNow have names
    bool m_resumes = true;      // AdviseAfter has a name
};

}  // namespace

std::unique_ptr<ManagerCalls> MakeDirectCalls(ILXCommunicationManager* manager) {
    return std::make_unique<DirectCalls>(manager);
}

std::unique_ptr<ManagerCalls> MakeDispatchCalls(IDispatch* dispatch) {
    return std::make_unique<DispatchCalls>(dispatch);
}
