// The framework's class-object registry over a table of the test's own: hand-over, the class factory's
// creation sequence and aggregation rule, and the registry store entries.
#include <fstream>

#include "kap/CKapFactoryData.h"
#include "registry/Registry.h"
#include "support/ModuleTestSupport.h"

using namespace testsupport;

namespace {

constexpr CLSID kWidgetClass{0x5E2A6C31, 0x0D1B, 0x4C57, {0x9A, 0x44, 0x21, 0x7F, 0x3B, 0x80, 0x55, 0x11}};
constexpr IID kWidgetInterface{0x5E2A6C32, 0x0D1B, 0x4C57, {0x9A, 0x44, 0x21, 0x7F, 0x3B, 0x80, 0x55, 0x11}};
// No table row carries this identifier. It stands for an interface that Widget lacks and, in the
// registration test, for some other class.
constexpr IID kUnknownInterface{0x0BADF00D, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};

// The protected, non-virtual destructor stops code from deleting a widget through this interface,
// so a holder gives it up with Release().
struct IWidget : IUnknown {
    virtual int Answer() = 0;

protected:
    ~IWidget() = default;
};

}  // namespace

// A specialization has to stand in a namespace that encloses its template, so the unnamed
// namespace is closed before this line and opened again after it.
template <>
struct IidOf<IWidget> : IidIs<kWidgetInterface> {};

namespace {

// What the next Widget's creator and FinalConstruct answer, and how often the creator ran.
HRESULT g_creatorResult = S_OK;
// These values outlive a single test because they are globals, so SetUp() puts them back before
// each one.
HRESULT g_finalConstructResult = S_OK;
int g_created = 0;

// The private destructor keeps a Widget off the stack and out of reach of a plain delete; its life
// ends through its reference count.
class Widget final : public CKapUnknown, public IWidget {
public:
    KAP_FORWARD_IUNKNOWN_TO_CONTROLLING()
    HRESULT DelegatedQueryInterface(REFIID iid, void** object) override {
        // IUnknown needs no row here: the aggregation test asks for IID_IUnknown and gets the
        // inner unknown although the table lists IWidget alone.
        static constexpr KapInterfaceEntry rows[] = {KapInterface<Widget, IWidget>()};
        return KapInterfaceTable(rows).QueryInterface(*this, iid, object);
    }
    HRESULT FinalConstruct() override { return g_finalConstructResult; }
    int Answer() override { return 42; }

    static HRESULT Create(CKapUnknown** object) {
        // Counted before the failure check, so a creator that fails still counts as run: the
        // "creator fails" case expects 1.
        ++g_created;
        // On this path nothing is allocated and *object is left as it was, so the null that the
        // caller finally sees has to come from the factory.
        if (FAILED(g_creatorResult)) return g_creatorResult;
        *object = new Widget;
        return S_OK;
    }

private:
    ~Widget() override = default;
};

// The strings end up in the store: the first as the class entry's description, the other two as
// the names of the ProgID entries. The array's address identifies the hand-over when it is
// withdrawn, so the same array must go to the enabling and the disabling call.
CKapFactoryData g_table[1] = {
    {&kWidgetClass, Widget::Create, "Test widget", "LXTest.Widget.1", "LXTest.Widget", nullptr}};

// Each test runs with the table handed over once, under a null module handle. The live-object
// check in TearDown() makes a leaked Widget fail the test that leaked it.
class CKapFactoryDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_creatorResult = g_finalConstructResult = S_OK;
        g_created = 0;
        CKapFactoryData::EnableFactoryComponents(nullptr, g_table, 1);
    }
    void TearDown() override {
        // The hand-over test has already withdrawn the table when this runs, so the call has to
        // cope with a table that is no longer there.
        CKapFactoryData::DisableFactoryComponents(g_table);
        EXPECT_EQ(CKapUnknown::LiveObjectCount(), 0);
    }

    // A value-returning function can't use ASSERT, so a failure is recorded and an empty pointer
    // may come back. A caller that goes on with it has to test it first or let the pointer's
    // operator-> throw.
    KapComPtr<IClassFactory> Factory() {
        KapComPtr<IClassFactory> factory;
        EXPECT_EQ(CKapFactoryData::GetClassObject(kWidgetClass, IID_IClassFactory, factory.OutObject()), S_OK);
        return factory;
    }
};

TEST_F(CKapFactoryDataTest, HandingTheSameTableOverAgainOnlyTakesTheNewHandle) {
    auto handover = CKapFactoryData::FindHandover(kWidgetClass);
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->Module, nullptr);
    EXPECT_EQ(handover->Count, 1);

    // The variable lends nothing but its address, which is a non-null handle distinct from the
    // null one that SetUp() passed.
    int handle = 0;
    CKapFactoryData::EnableFactoryComponents(&handle, g_table, 1);
    handover = CKapFactoryData::FindHandover(kWidgetClass);
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->Module, &handle);
    EXPECT_EQ(handover->Count, 2);

    // One withdrawal ends both hand-overs. Count stood at 2, yet the class is gone at once and
    // does not wait for a second call.
    CKapFactoryData::DisableFactoryComponents(g_table);
    EXPECT_FALSE(CKapFactoryData::FindHandover(kWidgetClass));
    void* object = nullptr;
    EXPECT_EQ(CKapFactoryData::GetClassObject(kWidgetClass, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(CKapFactoryDataTest, ClassObjectAnswersItsInterfaces) {
    for (const IID& iid : {IID_IClassFactory, IID_IUnknown}) {
        KapComPtr<IUnknown> factory;
        EXPECT_EQ(CKapFactoryData::GetClassObject(kWidgetClass, iid, factory.OutObject()), S_OK);
        EXPECT_TRUE(factory);
    }
    // The out pointer starts as a non-null dummy, so the check below can tell a pointer that was
    // set to null from one that was left alone.
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CKapFactoryData::GetClassObject(kWidgetClass, kUnknownInterface, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CKapFactoryData::GetClassObject(kWidgetClass, IID_IClassFactory, nullptr), E_POINTER);
}

// Each case fixes what the creator and FinalConstruct answer, then checks the result, the number
// of creator runs and that nothing stays alive. In "FinalConstruct fails" the creator runs once,
// E_ACCESSDENIED comes back and the live count is 0, so the factory has destroyed the half-built
// object. In the aggregation case created is 0: an outer object combined with an interface other
// than IUnknown is refused before the creator is called.
TEST_F(CKapFactoryDataTest, CreateInstanceGivesTheFirstFailureOfCreatingConstructingOrQuerying) {
    struct Case {
        const char* name;
        HRESULT creator;
        HRESULT finalConstruct;
        bool aggregate;
        IID iid;
        HRESULT expected;
        int created;
    };
    // S_FALSE from FinalConstruct counts as success, but the caller still gets S_OK, the result of
    // the final query.
    const Case cases[] = {
        {"plain", S_OK, S_OK, false, kWidgetInterface, S_OK, 1},
        {"FinalConstruct's positive result passes", S_OK, S_FALSE, false, kWidgetInterface, S_OK, 1},
        {"creator fails", E_OUTOFMEMORY, S_OK, false, kWidgetInterface, E_OUTOFMEMORY, 1},
        {"FinalConstruct fails", S_OK, E_ACCESSDENIED, false, kWidgetInterface, E_ACCESSDENIED, 1},
        {"interface not answered", S_OK, S_OK, false, kUnknownInterface, E_NOINTERFACE, 1},
        {"outer object with another interface", S_OK, S_OK, true, kWidgetInterface, CLASS_E_NOAGGREGATION, 0},
    };
    KapComPtr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    for (const Case& c : cases) {
        g_creatorResult = c.creator;
        g_finalConstructResult = c.finalConstruct;
        g_created = 0;
        testsupport::CountedUnknown outer;
        IWidget* widget = reinterpret_cast<IWidget*>(0x1);
        EXPECT_EQ(factory->CreateInstance(c.aggregate ? &outer : nullptr, c.iid, reinterpret_cast<void**>(&widget)),
                  c.expected)
            << c.name;
        EXPECT_EQ(g_created, c.created) << c.name;
        if (SUCCEEDED(c.expected)) {
            ASSERT_NE(widget, nullptr) << c.name;
            EXPECT_EQ(widget->Answer(), 42) << c.name;
            EXPECT_EQ(widget->Release(), 0u) << c.name << ": the caller held the only reference";
        } else {
            EXPECT_EQ(widget, nullptr) << c.name;
        }
        // The factory is still held here and the count is 0 all the same, so the class object is
        // not among the counted live objects.
        EXPECT_EQ(CKapUnknown::LiveObjectCount(), 0) << c.name;
    }
    EXPECT_EQ(factory->CreateInstance(nullptr, kWidgetInterface, nullptr), E_POINTER);
}

TEST_F(CKapFactoryDataTest, AggregatedObjectRoutesItsFacesToTheOuterObject) {
    testsupport::CountedUnknown outer;
    IUnknown* inner = nullptr;
    // The temporary factory pointer is gone at the end of this statement, and the inner object
    // lives on without it.
    ASSERT_EQ(Factory()->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    EXPECT_EQ(outer.Refs(), 1u) << "the inner object holds no reference on its outer one";
    IWidget* widget = nullptr;
    // The query goes through the inner unknown, but the reference on the returned face lands on
    // the outer object: its count goes from 1 to 2, and to 3 with the identity query below.
    ASSERT_EQ(inner->QueryInterface(kWidgetInterface, reinterpret_cast<void**>(&widget)), S_OK);
    EXPECT_EQ(outer.Refs(), 2u);
    IUnknown* identity = nullptr;
    ASSERT_EQ(widget->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer) << "the face's identity is the outer object";
    identity->Release();
    // The face is part of the inner object, so it has to be released before the inner unknown's
    // last reference destroys that object.
    widget->Release();
    EXPECT_EQ(outer.Refs(), 1u);
    EXPECT_EQ(inner->Release(), 0u);
}

TEST_F(CKapFactoryDataTest, RegistrationWritesAndRemovesTheStoreEntries) {
    const ScopedRegistry registry;
    ASSERT_EQ(CKapFactoryData::RegisterAll(), S_OK);
    const std::string clsid = GuidToString(kWidgetClass);
    const auto classEntry = RegistryRead("CLSID/" + clsid);
    ASSERT_TRUE(classEntry);
    // Without a module handle the module is the file that holds the table: here the test program.
    EXPECT_EQ(classEntry->at("module"), RealPath("/proc/self/exe"));
    EXPECT_EQ(classEntry->at("description"), "Test widget");
    EXPECT_EQ(classEntry->count("typelib"), 0u);
    EXPECT_EQ(RegistryRead("ProgID/LXTest.Widget"), (RegistryValues{{"clsid", clsid}}));
    EXPECT_EQ(RegistryRead("ProgID/LXTest.Widget.1"), (RegistryValues{{"clsid", clsid}}));

    // A program identifier taken over by another class since stays.
    const RegistryValues otherClass{{"clsid", GuidToString(kUnknownInterface)}};
    // Both ProgID entries named the widget's class until now. Removal has to look at the stored
    // clsid, not just the name, and still report S_OK when it leaves an entry in place.
    ASSERT_EQ(RegistryWrite("ProgID/LXTest.Widget", otherClass), S_OK);
    EXPECT_EQ(CKapFactoryData::UnregisterAll(), S_OK);
    EXPECT_FALSE(RegistryRead("CLSID/" + clsid));
    EXPECT_FALSE(RegistryRead("ProgID/LXTest.Widget.1"));
    EXPECT_EQ(RegistryRead("ProgID/LXTest.Widget"), otherClass);
}

TEST_F(CKapFactoryDataTest, RegistrationFailsWhenTheStoreCannotBeWritten) {
    const ScopedRegistry registry;
    // A file where the store's folder should be.
    std::ofstream(registry.Path()) << "not a folder";
    // The temporary stream is closed at the end of its own statement, so the file already blocks
    // the folder when registration starts.
    EXPECT_EQ(CKapFactoryData::RegisterAll(), SELFREG_E_CLASS);
}

}  // namespace
