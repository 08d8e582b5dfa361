// Hosts and peers built apart from us call these interfaces by slot number, so each method's slot is
// pinned here: a call through the table entry at that index must run that method.
#include <gtest/gtest.h>

#include <string>

#include "CommunicationManager/LXCommunicationManager.h"
#include "container/ContainerInterfaces.h"
#include "kap/CKapUnknown.h"

namespace {

// Implements every interface under test; each method notes its own name.
class SlotRecorder final : public ILXCommunicationManager3,
                           public ILXCommunicationEvents,
                           public ILXCommunicationEvents2,
                           public ILXContainerRootConsumerServer,
                           public ILXContainerRoot,
                           public ILXProject,
                           public ILXDiskManager,
                           public IClassFactory,
                           public IErrorInfo,
                           public ISupportErrorInfo,
                           public IDelegatedUnknown {
public:
    // Name of the method that ran last, empty until one does. The test compares it with the name
    // its row expects.
    std::string ran;

    // IUnknown, on every face
    HRESULT QueryInterface(REFIID, void**) override { return Note(__func__); }
    ULONG AddRef() override { return Note(__func__); }
    ULONG Release() override { return Note(__func__); }
    // IDispatch
    HRESULT GetTypeInfoCount(UINT*) override { return Note(__func__); }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return Note(__func__); }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return Note(__func__); }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return Note(__func__);
    }
    // ILXCommunicationManager
    HRESULT ProcessIncomingMessages() override { return Note(__func__); }
    HRESULT WriteMessage(LONG, BSTR, BSTR) override { return Note(__func__); }
    HRESULT Advise(ILXCommunicationEvents*, LONG*) override { return Note(__func__); }
    HRESULT Unadvise(LONG) override { return Note(__func__); }
    // ILXCommunicationManager2
    HRESULT get_WaitHandle(LONG*) override { return Note(__func__); }
    HRESULT ProcessIncomingMessagesNow() override { return Note(__func__); }
    // ILXCommunicationManager3
    HRESULT AdviseAfter(ILXCommunicationEvents*, LONG, LONG*) override { return Note(__func__); }
    // ILXCommunicationEvents2
    HRESULT OnMessageWithId(LONG, LONG, BSTR, BSTR) override { return Note(__func__); }
    // ILXCommunicationEvents
    HRESULT OnMessage(LONG, BSTR, BSTR) override { return Note(__func__); }
    // ILXContainerRootConsumerServer
    HRESULT OnConnect(ILXContainerRootConsumed*) override { return Note(__func__); }
    HRESULT OnDisconnect(ILXContainerRootConsumed*) override { return Note(__func__); }
    // ILXContainerRoot
    HRESULT GetProject(ILXProject**) override { return Note(__func__); }
    HRESULT GetDiskManager(ILXDiskManager**) override { return Note(__func__); }
    // ILXProject
    HRESULT GetProjectPath(BSTR*) override { return Note(__func__); }
    // ILXDiskManager
    HRESULT SplitPath(BSTR, BSTR*, BSTR*, BSTR*, BSTR*) override { return Note(__func__); }
    HRESULT MakePath(BSTR, BSTR, BSTR, BSTR, BSTR*) override { return Note(__func__); }
    // IClassFactory
    HRESULT CreateInstance(IUnknown*, REFIID, void**) override { return Note(__func__); }
    HRESULT LockServer(BOOL) override { return Note(__func__); }
    // IErrorInfo
    HRESULT GetGUID(GUID*) override { return Note(__func__); }
    HRESULT GetSource(BSTR*) override { return Note(__func__); }
    HRESULT GetDescription(BSTR*) override { return Note(__func__); }
    HRESULT GetHelpFile(BSTR*) override { return Note(__func__); }
    HRESULT GetHelpContext(DWORD*) override { return Note(__func__); }
    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID) override { return Note(__func__); }
    // IDelegatedUnknown
    HRESULT DelegatedQueryInterface(REFIID, void**) override { return Note(__func__); }
    ULONG DelegatedAddRef() override { return Note(__func__); }
    ULONG DelegatedRelease() override { return Note(__func__); }
    HRESULT FinalConstruct() override { return Note(__func__); }
    void FinalRelease() override { Note(__func__); }

private:
    // Returns int so that the same line serves methods that return HRESULT and ULONG; the zero
    // converts to S_OK or to a count of 0. `__func__` gives the bare method name without class or
    // parameters, the form used in the table of cases.
    int Note(const char* name) {
        ran = name;
        return 0;
    }
};

using Entry = void (*)();

// Calls the method at `slot` of the face's table with the method's own parameter types.
template <class R, class... Params, class... Args>
R CallSlot(void* face, std::size_t slot, Args&&... args) {
    // An object with virtual methods begins with a pointer to its table, so `face` is read as a
    // pointer to that pointer. This relies on the platform's C++ ABI, not on the language.
    const Entry* table = *static_cast<const Entry* const*>(face);
    // The entry is called as a plain function whose first argument is the object, which is how the
    // ABI passes `this`. Params must be spelled out by the caller: literals such as 0 and nullptr
    // do not reveal the method's types, and they are converted to Params on the way in.
    return reinterpret_cast<R (*)(void*, Params...)>(table[slot])(face, std::forward<Args>(args)...);
}

// One row of the table. Both functions are plain pointers: `face` picks the interface pointer out
// of a recorder, and `call` makes the call with the right parameter types for the method. For
// example, slot 3 of ILXProject goes through FaceOf<ILXProject> and CallWith<BSTR*>, and must
// record GetProjectPath.
struct SlotCase {
    const char* interfaceName;
    std::size_t slot;
    const char* method;
    void* (*face)(SlotRecorder&);
    void (*call)(void* face, std::size_t slot);
};

// GoogleTest finds this by argument type and uses it to print a case; otherwise it would show the
// raw bytes of the struct, pointers included.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.interfaceName << " slot " << c.slot; }

// The cast moves the address to the part of the recorder that belongs to Interface, where that
// interface's table pointer lies. Turning the recorder into void* directly would give the start of
// the object, whatever the interface. ILXCommunicationManager is reached through
// ILXCommunicationManager2, the base that brings it in.
template <class Interface>
void* FaceOf(SlotRecorder& recorder) {
    return static_cast<Interface*>(&recorder);
}

// Callers with each method's parameter types; the recorder ignores the values.
template <class R>
void CallNoArgs(void* f, std::size_t s) {
    CallSlot<R>(f, s);
}
template <class P>
void CallWith(void* f, std::size_t s) {
    CallSlot<HRESULT, P>(f, s, P{});
}
void CallInterfaceId(void* f, std::size_t s) { CallSlot<HRESULT, REFIID>(f, s, IID_IUnknown); }
void CallQuery(void* f, std::size_t s) {
    void* out = nullptr;
    CallSlot<HRESULT, REFIID, void**>(f, s, IID_IUnknown, &out);
}
void CallGetTypeInfo(void* f, std::size_t s) { CallSlot<HRESULT, UINT, LCID, ITypeInfo**>(f, s, 0u, 0u, nullptr); }
void CallGetIDsOfNames(void* f, std::size_t s) {
    CallSlot<HRESULT, REFIID, LPOLESTR*, UINT, LCID, DISPID*>(f, s, GUID_NULL, nullptr, 0u, 0u, nullptr);
}
void CallInvoke(void* f, std::size_t s) {
    CallSlot<HRESULT, DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*>(
        f, s, 0, GUID_NULL, 0u, WORD{1}, nullptr, nullptr, nullptr, nullptr);
}
void CallTypeAndTexts(void* f, std::size_t s) { CallSlot<HRESULT, LONG, BSTR, BSTR>(f, s, 8, nullptr, nullptr); }
void CallAdvise(void* f, std::size_t s) { CallSlot<HRESULT, ILXCommunicationEvents*, LONG*>(f, s, nullptr, nullptr); }
void CallAdviseAfter(void* f, std::size_t s) {
    CallSlot<HRESULT, ILXCommunicationEvents*, LONG, LONG*>(f, s, nullptr, 0, nullptr);
}
void CallIdTypeAndTexts(void* f, std::size_t s) {
    CallSlot<HRESULT, LONG, LONG, BSTR, BSTR>(f, s, 1, 8, nullptr, nullptr);
}
void CallSplitPath(void* f, std::size_t s) {
    CallSlot<HRESULT, BSTR, BSTR*, BSTR*, BSTR*, BSTR*>(f, s, nullptr, nullptr, nullptr, nullptr, nullptr);
}
void CallMakePath(void* f, std::size_t s) {
    CallSlot<HRESULT, BSTR, BSTR, BSTR, BSTR, BSTR*>(f, s, nullptr, nullptr, nullptr, nullptr, nullptr);
}
void CallCreateInstance(void* f, std::size_t s) {
    void* out = nullptr;
    CallSlot<HRESULT, IUnknown*, REFIID, void**>(f, s, nullptr, IID_IUnknown, &out);
}

const SlotCase kSlots[] = {
    {"ILXCommunicationManager", 0, "QueryInterface", FaceOf<ILXCommunicationManager>, CallQuery},
    {"ILXCommunicationManager", 1, "AddRef", FaceOf<ILXCommunicationManager>, CallNoArgs<ULONG>},
    {"ILXCommunicationManager", 2, "Release", FaceOf<ILXCommunicationManager>, CallNoArgs<ULONG>},
    {"ILXCommunicationManager", 3, "GetTypeInfoCount", FaceOf<ILXCommunicationManager>, CallWith<UINT*>},
    {"ILXCommunicationManager", 4, "GetTypeInfo", FaceOf<ILXCommunicationManager>, CallGetTypeInfo},
    {"ILXCommunicationManager", 5, "GetIDsOfNames", FaceOf<ILXCommunicationManager>, CallGetIDsOfNames},
    {"ILXCommunicationManager", 6, "Invoke", FaceOf<ILXCommunicationManager>, CallInvoke},
    {"ILXCommunicationManager", 7, "ProcessIncomingMessages", FaceOf<ILXCommunicationManager>, CallNoArgs<HRESULT>},
    {"ILXCommunicationManager", 8, "WriteMessage", FaceOf<ILXCommunicationManager>, CallTypeAndTexts},
    {"ILXCommunicationManager", 9, "Advise", FaceOf<ILXCommunicationManager>, CallAdvise},
    {"ILXCommunicationManager", 10, "Unadvise", FaceOf<ILXCommunicationManager>, CallWith<LONG>},
    {"ILXCommunicationManager2", 7, "ProcessIncomingMessages", FaceOf<ILXCommunicationManager2>, CallNoArgs<HRESULT>},
    {"ILXCommunicationManager2", 10, "Unadvise", FaceOf<ILXCommunicationManager2>, CallWith<LONG>},
    {"ILXCommunicationManager2", 11, "get_WaitHandle", FaceOf<ILXCommunicationManager2>, CallWith<LONG*>},
    {"ILXCommunicationManager2", 12, "ProcessIncomingMessagesNow", FaceOf<ILXCommunicationManager2>,
     CallNoArgs<HRESULT>},
    {"ILXCommunicationManager3", 9, "Advise", FaceOf<ILXCommunicationManager3>, CallAdvise},
    {"ILXCommunicationManager3", 12, "ProcessIncomingMessagesNow", FaceOf<ILXCommunicationManager3>,
     CallNoArgs<HRESULT>},
    {"ILXCommunicationManager3", 13, "AdviseAfter", FaceOf<ILXCommunicationManager3>, CallAdviseAfter},
    {"ILXCommunicationEvents2", 0, "QueryInterface", FaceOf<ILXCommunicationEvents2>, CallQuery},
    {"ILXCommunicationEvents2", 3, "OnMessageWithId", FaceOf<ILXCommunicationEvents2>, CallIdTypeAndTexts},
    {"ILXCommunicationEvents", 0, "QueryInterface", FaceOf<ILXCommunicationEvents>, CallQuery},
    {"ILXCommunicationEvents", 2, "Release", FaceOf<ILXCommunicationEvents>, CallNoArgs<ULONG>},
    {"ILXCommunicationEvents", 3, "OnMessage", FaceOf<ILXCommunicationEvents>, CallTypeAndTexts},
    {"ILXContainerRootConsumerServer", 3, "OnConnect", FaceOf<ILXContainerRootConsumerServer>,
     CallWith<ILXContainerRootConsumed*>},
    {"ILXContainerRootConsumerServer", 4, "OnDisconnect", FaceOf<ILXContainerRootConsumerServer>,
     CallWith<ILXContainerRootConsumed*>},
    {"ILXContainerRoot", 3, "GetProject", FaceOf<ILXContainerRoot>, CallWith<ILXProject**>},
    {"ILXContainerRoot", 4, "GetDiskManager", FaceOf<ILXContainerRoot>, CallWith<ILXDiskManager**>},
    {"ILXProject", 3, "GetProjectPath", FaceOf<ILXProject>, CallWith<BSTR*>},
    {"ILXDiskManager", 3, "SplitPath", FaceOf<ILXDiskManager>, CallSplitPath},
    {"ILXDiskManager", 4, "MakePath", FaceOf<ILXDiskManager>, CallMakePath},
    {"IClassFactory", 3, "CreateInstance", FaceOf<IClassFactory>, CallCreateInstance},
    {"IClassFactory", 4, "LockServer", FaceOf<IClassFactory>, CallWith<BOOL>},
    {"IErrorInfo", 3, "GetGUID", FaceOf<IErrorInfo>, CallWith<GUID*>},
    {"IErrorInfo", 4, "GetSource", FaceOf<IErrorInfo>, CallWith<BSTR*>},
    {"IErrorInfo", 5, "GetDescription", FaceOf<IErrorInfo>, CallWith<BSTR*>},
    {"IErrorInfo", 6, "GetHelpFile", FaceOf<IErrorInfo>, CallWith<BSTR*>},
    {"IErrorInfo", 7, "GetHelpContext", FaceOf<IErrorInfo>, CallWith<DWORD*>},
    {"ISupportErrorInfo", 3, "InterfaceSupportsErrorInfo", FaceOf<ISupportErrorInfo>, CallInterfaceId},
    {"IDelegatedUnknown", 0, "DelegatedQueryInterface", FaceOf<IDelegatedUnknown>, CallQuery},
    {"IDelegatedUnknown", 1, "DelegatedAddRef", FaceOf<IDelegatedUnknown>, CallNoArgs<ULONG>},
    {"IDelegatedUnknown", 2, "DelegatedRelease", FaceOf<IDelegatedUnknown>, CallNoArgs<ULONG>},
    {"IDelegatedUnknown", 3, "FinalConstruct", FaceOf<IDelegatedUnknown>, CallNoArgs<HRESULT>},
    {"IDelegatedUnknown", 4, "FinalRelease", FaceOf<IDelegatedUnknown>, CallNoArgs<void>},
};

class InterfaceSlots : public testing::TestWithParam<SlotCase> {};

TEST_P(InterfaceSlots, CallThroughTheSlotRunsTheMethod) {
    const SlotCase& c = GetParam();
    // A new recorder for each case, so `ran` cannot hold a name from an earlier call.
    SlotRecorder recorder;
    c.call(c.face(recorder), c.slot);
    EXPECT_EQ(recorder.ran, c.method);
}

INSTANTIATE_TEST_SUITE_P(Table, InterfaceSlots, testing::ValuesIn(kSlots),
                         [](const testing::TestParamInfo<SlotCase>& p) {
                             // The interface name keeps test names apart where two interfaces list
                             // the same method, as with ILXCommunicationManager_Unadvise and
                             // ILXCommunicationManager2_Unadvise.
                             return std::string(p.param.interfaceName) + "_" + p.param.method;
                         });

}  // namespace
