// The component's type library and its four methods called by name through IDispatch.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "CommunicationManager/CLXCommunicationManager.h"
#include "container/SimpleContainer.h"
#include "kap/KapBSTR.h"
#include "kap/KapClock.h"
#include "kap/KapComPtr.h"
#include "osk/OskExports.h"
#include "osk/OskParser.h"
#include "support/MessagingTestSupport.h"
#include "support/ModuleTestSupport.h"
#include "support/OskTestSupport.h"
#include "support/StandIn.h"

using namespace testsupport;

namespace {

// The expected slots are fixed numbers because callers bound to the C++ interface table depend on
// them. A dual interface starts with the three IUnknown methods and the four of IDispatch, slots 0
// to 6, so its own first method sits at slot 7.
TEST(LXDispatchTypeLibrary, DescribesTheInterfaceTableOfTheHeader) {
    const OskLibrary library = OskParseTypeLibrary(ReadWholeFile(ShippedTypeLibrary()), ShippedTypeLibrary());
    EXPECT_EQ(library.name, "LXCommunicationManager");
    EXPECT_EQ(library.id, LIBID_LXCommunicationManager);
    EXPECT_EQ(library.majorVersion, 1);
    EXPECT_EQ(library.minorVersion, 0);
    // An assertion rather than an expectation, because the code below indexes the list: the three
    // manager interfaces come at 0 to 2 and the two event interfaces at 3 and 4.
    ASSERT_EQ(library.interfaces.size(), 5u);

    const OskInterface& manager = library.interfaces[0];
    EXPECT_EQ(manager.name, "ILXCommunicationManager");
    EXPECT_EQ(manager.id, IID_ILXCommunicationManager);
    EXPECT_TRUE(manager.dispatchBased && manager.dual);
    struct Expected {
        const char* name;
        unsigned slot;
        std::vector<OskType> types;
    };
    const std::vector<Expected> methods = {
        {"ProcessIncomingMessages", 7, {}},
        {"WriteMessage", 8, {OskType::Long, OskType::Bstr, OskType::Bstr}},
        {"Advise", 9, {OskType::Interface, OskType::LongPointer}},
        {"Unadvise", 10, {OskType::Long}},
    };
    ASSERT_EQ(manager.methods.size(), methods.size());
    // Methods are compared by position, so a reordering fails even if the names are all still
    // there. The parameter types are gathered into a list first, which checks their number and
    // order in one comparison.
    for (std::size_t m = 0; m < methods.size(); ++m) {
        SCOPED_TRACE(methods[m].name);
        EXPECT_EQ(manager.methods[m].name, methods[m].name);
        EXPECT_EQ(manager.methods[m].slot, methods[m].slot);
        std::vector<OskType> types;
        for (const OskParameter& parameter : manager.methods[m].parameters) types.push_back(parameter.type);
        EXPECT_EQ(types, methods[m].types);
    }
    // The type list says only that Advise takes some interface. The identifier recorded with the
    // parameter says which one, and that has to be the event interface.
    const OskParameter& sink = manager.methods[2].parameters[0];
    EXPECT_EQ(sink.interfaceId, IID_ILXCommunicationEvents);
    // The retval mark is what lets a caller by name leave out the cookie argument and receive it
    // as the result of the call.
    EXPECT_TRUE(manager.methods[2].parameters[1].retval);

    // The second interface keeps the first one's table and dispatch identifiers, and goes on after them.
    const OskInterface& second = library.interfaces[1];
    EXPECT_EQ(second.name, "ILXCommunicationManager2");
    EXPECT_EQ(second.id, IID_ILXCommunicationManager2);
    EXPECT_TRUE(second.dispatchBased && second.dual);
    ASSERT_EQ(second.methods.size(), 6u);
    // Names, slots and dispatch identifiers of the first four methods must match, so a caller that
    // holds an identifier or a slot from the first interface can use it unchanged on the second.
    for (std::size_t m = 0; m < methods.size(); ++m) {
        EXPECT_EQ(second.methods[m].name, manager.methods[m].name);
        EXPECT_EQ(second.methods[m].slot, manager.methods[m].slot);
        EXPECT_EQ(second.methods[m].id, manager.methods[m].id);
    }
    EXPECT_EQ(second.methods[4].name, "WaitHandle");
    EXPECT_EQ(second.methods[4].slot, 11u);
    EXPECT_EQ(second.methods[4].id, 5);
    // As a property read, this member answers to DISPATCH_PROPERTYGET and not to a plain method
    // call; WaitHandleAndReadNowByName checks that at run time.
    EXPECT_TRUE(second.methods[4].propertyGet);
    ASSERT_EQ(second.methods[4].parameters.size(), 1u);
    EXPECT_TRUE(second.methods[4].parameters[0].retval);
    EXPECT_EQ(second.methods[5].name, "ProcessIncomingMessagesNow");
    EXPECT_EQ(second.methods[5].slot, 12u);
    EXPECT_EQ(second.methods[5].id, 6);
    EXPECT_FALSE(second.methods[5].propertyGet);

    // The third keeps the second's, and adds AdviseAfter.
    const OskInterface& third = library.interfaces[2];
    EXPECT_EQ(third.name, "ILXCommunicationManager3");
    EXPECT_EQ(third.id, IID_ILXCommunicationManager3);
    EXPECT_TRUE(third.dispatchBased && third.dual);
    ASSERT_EQ(third.methods.size(), 7u);
    // This runs over all six methods of the second interface, so what was inherited from the first
    // one is covered again. The added method then takes the next slot, 13, and the next
    // identifier, 7.
    for (std::size_t m = 0; m < second.methods.size(); ++m) {
        EXPECT_EQ(third.methods[m].name, second.methods[m].name);
        EXPECT_EQ(third.methods[m].slot, second.methods[m].slot);
        EXPECT_EQ(third.methods[m].id, second.methods[m].id);
    }
    EXPECT_EQ(third.methods[6].name, "AdviseAfter");
    EXPECT_EQ(third.methods[6].slot, 13u);
    EXPECT_EQ(third.methods[6].id, 7);
    std::vector<OskType> types;
    for (const OskParameter& parameter : third.methods[6].parameters) types.push_back(parameter.type);
    // The middle Long is the Id to resume after. The cookie stays last, as the retval, just as in
    // Advise.
    EXPECT_EQ(types, (std::vector<OskType>{OskType::Interface, OskType::Long, OskType::LongPointer}));
    EXPECT_EQ(third.methods[6].parameters[0].interfaceId, IID_ILXCommunicationEvents);
    EXPECT_TRUE(third.methods[6].parameters[2].retval);

    const struct {
        const char* name;
        const IID& id;
        const char* method;
    } events[] = {{"ILXCommunicationEvents", IID_ILXCommunicationEvents, "OnMessage"},
                  {"ILXCommunicationEvents2", IID_ILXCommunicationEvents2, "OnMessageWithId"}};
    for (std::size_t i = 0; i < std::size(events); ++i) {
        // The event interfaces follow the three manager interfaces, so i = 0 reads entry 3 and i =
        // 1 reads entry 4.
        const OskInterface& face = library.interfaces[3 + i];
        EXPECT_EQ(face.name, events[i].name);
        EXPECT_EQ(face.id, events[i].id);
        EXPECT_FALSE(face.dispatchBased);
        ASSERT_EQ(face.methods.size(), 1u);
        EXPECT_EQ(face.methods[0].name, events[i].method);
        // An event interface does not derive from IDispatch, so its single method comes right
        // after QueryInterface, AddRef and Release, which take slots 0 to 2.
        EXPECT_EQ(face.methods[0].slot, 3u);
    }
}

// Records which of its methods the type information called, and with what.
class RecordingManager final : public StandIn<ILXCommunicationManager, IID_ILXCommunicationManager> {
public:
    // The object's own IDispatch methods all refuse. A call that arrives in one of the four
    // methods below must therefore have come from the type information going through the interface
    // table.
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    HRESULT ProcessIncomingMessages() override {
        called = "ProcessIncomingMessages";
        return S_OK;
    }
    HRESULT WriteMessage(LONG type, BSTR text1, BSTR text2) override {
        // The text holds the arguments in the order they arrived, so swapped or lost arguments
        // change it: 8, "hello" and "world" give "WriteMessage 8 hello world".
        called = "WriteMessage " + std::to_string(type) + " " + KapBSTR::FromBStr(text1).ToString() + " " +
                 KapBSTR::FromBStr(text2).ToString();
        return S_OK;
    }
    HRESULT Advise(ILXCommunicationEvents* sink, LONG* cookie) override {
        called = "Advise";
        // The pointer is stored without AddRef, so the reference count checked at the end of the
        // test shows just what the type information took and gave back.
        advised = sink;
        *cookie = 41;
        return S_OK;
    }
    HRESULT Unadvise(LONG cookie) override {
        called = "Unadvise " + std::to_string(cookie);
        return S_OK;
    }
    std::string called;
    ILXCommunicationEvents* advised = nullptr;
};

// Each name reaches the method at its place in the C++ interface table, with its arguments.
TEST(LXDispatchTypeLibrary, EachNameCallsItsMethodInTheInterfaceTable) {
    KapComPtr<ITypeLib> library;
    std::string failure;
    // The library is loaded straight from its file, so this test needs no registration and leaves
    // none behind.
    ASSERT_EQ(OskExports::LoadTypeLibFile(ShippedTypeLibrary(), library.Out(), &failure), S_OK) << failure;
    KapComPtr<ITypeInfo> info;
    ASSERT_EQ(library->GetTypeInfoOfGuid(IID_ILXCommunicationManager, info.Out()), S_OK);
    RecordingManager manager;
    DeliveryLog heard;
    RecordingSink sink{0, heard};
    OskBstrs bstr;
    struct Row {
        const char16_t* name;
        OskArgs args;
        std::string called;
    };
    // Arguments are listed in the order of the C++ declaration. Advise gets only its sink here,
    // since its cookie comes back through the result.
    const std::vector<Row> rows = {
        {u"ProcessIncomingMessages", {}, "ProcessIncomingMessages"},
        {u"WriteMessage",
         {OskI4(8), OskBstrVariant(bstr(u"hello")), OskBstrVariant(bstr(u"world"))},
         "WriteMessage 8 hello world"},
        {u"Advise", {OskUnknown(&sink)}, "Advise"},
        {u"Unadvise", {OskI4(-3)}, "Unadvise -3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(KapBSTR(std::u16string_view(row.name)).ToString());
        LPOLESTR names[] = {const_cast<LPOLESTR>(row.name)};
        DISPID id = 0;
        ASSERT_EQ(info->GetIDsOfNames(names, 1, &id), S_OK);
        VARIANT result;
        VariantInit(&result);
        // Invoke works on a copy, which leaves the row in the table as it was written.
        OskArgs args = row.args;
        // The type information receives an untyped pointer and calls through the table it finds
        // there. The cast picks the exact interface that the slots describe; the address of
        // another base could lead to the wrong table.
        EXPECT_EQ(info->Invoke(static_cast<ILXCommunicationManager*>(&manager), id, DISPATCH_METHOD, args.Params(),
                               &result, nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(manager.called, row.called);
        if (row.called == "Advise") {
            EXPECT_EQ(manager.advised, static_cast<ILXCommunicationEvents*>(&sink));
            // The caller passed no cookie argument, so Invoke has to supply the storage for it and
            // hand back the 41 written by RecordingManager::Advise as a VT_I4 result.
            EXPECT_EQ(result.vt, VT_I4);
            EXPECT_EQ(result.lVal, 41);
        }
    }
    // Any reference that Invoke took on the sink while converting the argument must have been
    // released again, which leaves the initial one.
    EXPECT_EQ(sink.Refs(), 1u);
}

// A component connected to a container whose project lies in a temporary folder, reached through IDispatch.
class LXDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Shutting the framework down first runs the callbacks that earlier tests left registered,
        // so cached type information from them does not reach into this one.
        KapShutdownCaller::GetSingleton().Shutdown();
        std::string failure;
        // Registration comes before the first call by name, because that call is where the
        // component needs its type information.
        ASSERT_EQ(OskExports::RegisterTypeLibFile(ShippedTypeLibrary(), &failure), S_OK) << failure;
        m_manager = Connect(m_folder);
        ASSERT_TRUE(m_manager);
        ASSERT_EQ(m_manager.As(&m_dispatch), S_OK);
        // The component's clock is now m_now, which stands still until a test moves it. Whether a
        // poll is due therefore depends on the test and not on how fast it runs.
        KapSetClock([this] { return m_now; });
    }
    void TearDown() override {
        // The clock function captures this fixture, so it is taken out before the fixture goes
        // away.
        KapSetClock({});
        m_dispatch.Reset();
        m_manager.Reset();
        // This undoes the OnConnect made in Connect. It runs while m_connections still holds both
        // sides, so neither the root nor the component can disappear during the call.
        for (auto& [root, consumer] : m_connections) {
            KapComPtr<ILXContainerRootConsumed> consumed;
            root.As(&consumed);
            consumer->OnDisconnect(consumed.Get());
        }
        m_connections.clear();
        OskExports::UnregisterTypeLib(LIBID_LXCommunicationManager, 1, 0);
        // The second shutdown comes after the references are dropped and before the count, so that
        // objects held until framework shutdown are not counted as leaks.
        KapShutdownCaller::GetSingleton().Shutdown();
        // With this check in TearDown, each test of the fixture also fails when it leaves a
        // component object alive.
        EXPECT_EQ(CKapUnknown::LiveObjectCount(), 0);
    }

    // A new component connected to a project in `folder`.
    KapComPtr<ILXCommunicationManager> Connect(const TempFolder& folder) {
        CKapUnknown* object = nullptr;
        EXPECT_EQ(CreateCommunicationManager(&object), S_OK);
        KapComPtr<ILXCommunicationManager> manager;
        // The query adds a reference for the returned pointer, and the release after it gives up
        // the one that came with creation. From there on the smart pointers alone decide how long
        // the component lives.
        object->DelegatedQueryInterface(IID_ILXCommunicationManager, manager.OutObject());
        object->DelegatedRelease();
        KapComPtr<ILXContainerRootServer> root;
        // The project path lies in the given folder, and the message files the tests read and
        // write are found beside it. Two components given different folders thus do not share
        // files.
        EXPECT_EQ(LXCreateSimpleContainerRoot((folder.Path() / "test.lxproj").string(), root.Out()), S_OK);
        KapComPtr<ILXContainerRootConsumerServer> consumer;
        manager.As(&consumer);
        KapComPtr<ILXContainerRootConsumed> consumed;
        root.As(&consumed);
        EXPECT_EQ(consumer->OnConnect(consumed.Get()), S_OK);
        // The stored consumer pointer is a reference on the component too, so the component lives
        // until TearDown even if the test drops the returned pointer earlier.
        m_connections.emplace_back(root, consumer);
        return manager;
    }

    DISPID IdOf(const char16_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        // If the lookup fails, the caller gets DISPID_UNKNOWN along with the recorded failure, and
        // not the identifier of some other method.
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(m_dispatch->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
        return id;
    }
    // Calls a method by name; a failure's record is turned into "scode description" in `failure`.
    HRESULT Call(const char16_t* name, OskArgs args, std::string* failure = nullptr) {
        // VariantInit resets the variant without freeing anything. That is enough here because the
        // results are numbers or empty and own no memory.
        VariantInit(&m_result);
        // The record starts zeroed, so a successful call leaves scode 0 and no description, and
        // `failure` becomes "0x00000000 " with nothing after the space.
        EXCEPINFO exception{};
        const HRESULT hr = m_dispatch->Invoke(IdOf(name), GUID_NULL, 0, DISPATCH_METHOD, args.Params(), &m_result,
                                              &exception, nullptr);
        if (failure) {
            // The formatted code takes 12 characters: "0x", eight digits, a space and the
            // terminator.
            char scode[16];
            std::snprintf(scode, sizeof scode, "0x%08X ", static_cast<unsigned>(exception.scode));
            *failure = scode + KapBSTR::FromBStr(exception.bstrDescription).ToString();
        }
        // The caller owns the strings in the exception record. They are freed here, after the
        // description has been copied into `failure`.
        ClearExcepInfo(&exception);
        return hr;
    }

    TempFolder m_folder;
    double m_now = 1'700'000'000.0;
    KapComPtr<ILXCommunicationManager> m_manager;
    KapComPtr<IDispatch> m_dispatch;
    VARIANT m_result{};
    OskBstrs m_bstr;
    std::vector<std::pair<KapComPtr<ILXContainerRootServer>, KapComPtr<ILXContainerRootConsumerServer>>> m_connections;
};

// Whatever a method does when called directly, it does when called by name: the same success, or the same
// failure with the same description, which arrives in the exception record.
TEST_F(LXDispatchTest, ByNameAgreesWithTheDirectCall) {
    // The direct calls go to a second component in a folder of its own, so their effects on files
    // and sinks cannot change what the calls by name meet.
    TempFolder otherFolder;
    KapComPtr<ILXCommunicationManager> direct = Connect(otherFolder);
    const KapBSTR hello("hello"), world("world");
    struct Row {
        const char16_t* name;
        std::function<HRESULT()> call;
        OskArgs args;
    };
    // The rows cover both outcomes. A null sink and the cookie 5, which no Advise has handed out,
    // are there to make the last two fail.
    const std::vector<Row> rows = {
        {u"ProcessIncomingMessages", [&] { return direct->ProcessIncomingMessages(); }, {}},
        {u"WriteMessage",
         [&] { return direct->WriteMessage(16, hello, world); },
         {OskI4(16), OskBstrVariant(hello), OskBstrVariant(world)}},
        {u"Advise",
         [&] {
             LONG cookie = 0;
             return direct->Advise(nullptr, &cookie);
         },
         {OskUnknown(nullptr)}},
        {u"Unadvise", [&] { return direct->Unadvise(5); }, {OskI4(5)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(KapBSTR(std::u16string_view(row.name)).ToString());
        const HRESULT expected = row.call();
        std::string described = "0x00000000 ";
        if (FAILED(expected)) {
            // The error information is one slot per thread, so the direct call's text has to be
            // taken before the call by name can replace it.
            const TakenErrorInfo taken = TakeErrorInfo();
            ASSERT_TRUE(taken.present);
            char scode[16];
            std::snprintf(scode, sizeof scode, "0x%08X ", static_cast<unsigned>(expected));
            described = scode + taken.description;
        }
        std::string failure;
        const HRESULT hr = Call(row.name, row.args, &failure);
        // Invoke does not return the method's own failure code. It returns DISP_E_EXCEPTION and
        // puts the real code in the record's scode, which is why the code is compared as part of
        // `failure`.
        EXPECT_EQ(hr, FAILED(expected) ? DISP_E_EXCEPTION : S_OK);
        EXPECT_EQ(failure, described);
    }
}

// The four methods by name, end to end: files written and read, a sink called back.
TEST_F(LXDispatchTest, FourMethodsWorkByNameEndToEnd) {
    DeliveryLog heard;
    RecordingSink sink{0, heard};
    std::string failure;

    // The spelling differs on purpose from the library's "Advise", as does "WRITEMESSAGE" below:
    // names are looked up without regard to case.
    ASSERT_EQ(Call(u"advise", {OskUnknown(&sink)}, &failure), S_OK) << failure;
    EXPECT_EQ(m_result.vt, VT_I4);
    EXPECT_EQ(m_result.lVal, 0);

    // The type is passed as a 16-bit integer although the method takes a LONG, so the call
    // succeeds only if Invoke converts it. The value 8 shows up in the file as the word
    // "progress".
    ASSERT_EQ(Call(u"WRITEMESSAGE",
                   {OskVariant(VT_I2, [](VARIANT& v) { v.iVal = 8; }), OskBstrVariant(m_bstr(u"hello")),
                    OskBstrVariant(m_bstr(u"world"))},
                   &failure),
              S_OK)
        << failure;
    EXPECT_EQ(ReadWholeFile(m_folder.Path() / "FromOrinServer.txt"), "1\tprogress\thello\tworld\r\n");

    // The temporary stream closes at the end of the statement, so the line is on disk before the
    // component polls.
    std::ofstream(m_folder.Path() / "ToOrinServer.txt", std::ios::binary | std::ios::app) << "1\tstop\tStep\tdone\r\n";
    // A poll within the same clock second as the previous read is not due. Moving the clock on by
    // two seconds makes the next one read the file.
    m_now += 2;
    ASSERT_EQ(Call(u"ProcessIncomingMessages", {}, &failure), S_OK) << failure;
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].type, 4);
    EXPECT_EQ(heard[0].Text1() + " " + heard[0].Text2(), "Step done");

    // The cookie goes in as the string "0" and must be converted to the LONG 0 that Advise
    // returned.
    EXPECT_EQ(Call(u"Unadvise", {OskBstrVariant(m_bstr(u"0"))}, &failure), S_OK) << failure;
    // The same cookie now fails, since the call above has already removed its sink. The code
    // 0x80070057 arrives in the record while Invoke itself returns DISP_E_EXCEPTION.
    EXPECT_EQ(Call(u"Unadvise", {OskI4(0)}, &failure), DISP_E_EXCEPTION);
    EXPECT_EQ(failure, "0x80070057 Invalid communication event sink cookie.");
    EXPECT_EQ(Call(u"Advise", {OskUnknown(nullptr)}, &failure), DISP_E_EXCEPTION);
    EXPECT_EQ(failure, "0x80070057 Zero pointer to event interface.");
    EXPECT_EQ(sink.Refs(), 1u);
}

// The event-driven pair by name: the wait handle is a property read (not a method call), and the read at
// once hears a line that the clock-held poll, in the same second, does not.
TEST_F(LXDispatchTest, WaitHandleAndReadNowByName) {
    // This line is in the file before the sink is advised, so it is delivered during Advise and
    // makes up the first entry in `heard`.
    std::ofstream(m_folder.Path() / "ToOrinServer.txt", std::ios::binary) << "1\tmessage\tbefore\t\r\n";
    DeliveryLog heard;
    RecordingSink sink{0, heard};
    std::string failure;
    ASSERT_EQ(Call(u"Advise", {OskUnknown(&sink)}, &failure), S_OK) << failure;

    const DISPID handleId = IdOf(u"waithandle");
    EXPECT_EQ(handleId, 5);
    OskArgs none{};
    VARIANT handle;
    VariantInit(&handle);
    EXPECT_EQ(m_dispatch->Invoke(handleId, GUID_NULL, 0, DISPATCH_METHOD, none.Params(), &handle, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // Callers that cannot tell a property from a method without arguments send both flags, and
    // this combination must reach the property.
    ASSERT_EQ(m_dispatch->Invoke(handleId, GUID_NULL, 0, DISPATCH_PROPERTYGET | DISPATCH_METHOD, none.Params(), &handle,
                                 nullptr, nullptr),
              S_OK);
    ASSERT_EQ(handle.vt, VT_I4);
    KapComPtr<ILXCommunicationManager2> second;
    ASSERT_EQ(m_manager.As(&second), S_OK);
    LONG direct = -1;
    ASSERT_EQ(second->get_WaitHandle(&direct), S_OK);
    EXPECT_EQ(handle.lVal, direct);
    EXPECT_GE(direct, 0);

    ASSERT_EQ(heard.size(), 1u);  // the replay
    std::ofstream(m_folder.Path() / "ToOrinServer.txt", std::ios::binary | std::ios::app) << "2\tstop\tnow\t\r\n";
    // m_now has not moved since the sink was advised, so this poll succeeds without reading the
    // appended line.
    ASSERT_EQ(Call(u"ProcessIncomingMessages", {}, &failure), S_OK) << failure;
    EXPECT_EQ(heard.size(), 1u) << "held to the clock's second";
    ASSERT_EQ(Call(u"ProcessIncomingMessagesNow", {}, &failure), S_OK) << failure;
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].Text1(), "now");
}

// AdviseAfter by name: a sink that resumes after an Id hears only what lies above it.
TEST_F(LXDispatchTest, AdviseAfterByName) {
    std::ofstream(m_folder.Path() / "ToOrinServer.txt", std::ios::binary) << "1\tstop\ta\t\r\n2\tstop\tb\t\r\n";
    DeliveryLog heard;
    RecordingSink sink{0, heard};
    std::string failure;
    EXPECT_EQ(IdOf(u"adviseafter"), 7);
    // The lines carry the Ids 1 and 2. Resuming after 1 skips "a" and delivers "b" during the call
    // itself, with no poll needed.
    ASSERT_EQ(Call(u"AdviseAfter", {OskUnknown(&sink), OskI4(1)}, &failure), S_OK) << failure;
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].Text1(), "b");
}

// The module's cached type information registers a shutdown callback; unloading the module must withdraw it,
// or a later framework shutdown would call into code that is gone.
TEST(LXDispatchModule, UnloadingTheModuleLeavesNoShutdownCallbackBehind) {
    void* module = dlopen(LX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    const auto getClassObject = reinterpret_cast<GetClassObject>(dlsym(module, "DllGetClassObject"));
    // A failed ASSERT returns from the test at once, so the module is closed before the check.
    if (!getClassObject) dlclose(module);
    ASSERT_TRUE(getClassObject) << "the module exports DllGetClassObject";
    KapShutdownCaller::GetSingleton().Shutdown();
    ASSERT_EQ(OskExports::RegisterTypeLibFile(ShippedTypeLibrary()), S_OK);
    {
        // The inner scope releases all three pointers before dlclose. Their Release code lies in
        // the module and could not be called once it is unloaded.
        KapComPtr<IClassFactory> factory;
        ASSERT_EQ(getClassObject(CLSID_LXCommunicationManager, IID_IClassFactory, factory.OutObject()), S_OK);
        KapComPtr<IDispatch> dispatch;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, dispatch.OutObject()), S_OK);
        KapComPtr<ITypeInfo> info;
        // This call makes the module load its type information and register the callback. Without
        // it the rest of the test would have nothing to withdraw.
        ASSERT_EQ(dispatch->GetTypeInfo(0, 0, info.Out()), S_OK) << "the module's holder has loaded and registered";
    }
    OskExports::UnregisterTypeLib(LIBID_LXCommunicationManager, 1, 0);
    ASSERT_EQ(dlclose(module), 0);
    // A zero from dlclose does not prove that the module is gone. RTLD_NOLOAD returns a handle
    // only for a module still in memory, and in that case the shutdown below would prove nothing.
    ASSERT_EQ(dlopen(LX_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module stayed loaded";
    KapShutdownCaller::GetSingleton().Shutdown();  // reaches no callback of the unloaded module
}

}  // namespace
