// CLXCommunicationEventsSink: the IUnknown a host's sink inherits. It answers its two identifiers only,
// counts what callers take and give back, never frees the sink, and stays balanced through the component.
#include <gtest/gtest.h>

#include <string>

#include "CommunicationManager/LXCommunicationEventsSink.h"
#include "support/MessagingTestSupport.h"

namespace {

// A sink as a host writes one: a class with OnMessage alone.
class TextSink final : public CLXCommunicationEventsSink {
public:
    HRESULT OnMessage(LONG, BSTR text1, BSTR) override {
        heard += KapBSTR::FromBStr(text1).ToString() + ";";
        return S_OK;
    }
    std::string heard;
};

TEST(EventsSink, AnswersIUnknownAndTheEventsInterfaceOnly) {
    struct Case {
        const char* name;
        const IID& iid;
        HRESULT result;
    };
    const Case cases[] = {
        {"IUnknown", IID_IUnknown, S_OK},
        {"ILXCommunicationEvents", IID_ILXCommunicationEvents, S_OK},
        {"IDispatch", IID_IDispatch, E_NOINTERFACE},
        {"ILXCommunicationManager", IID_ILXCommunicationManager, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        TextSink sink;
        void* object = reinterpret_cast<void*>(0xDEADBEEF);  // poison: a refusal must write null
        EXPECT_EQ(sink.QueryInterface(c.iid, &object), c.result) << c.name;
        if (c.result == S_OK) {
            EXPECT_EQ(object, static_cast<ILXCommunicationEvents*>(&sink)) << c.name;
            EXPECT_EQ(sink.References(), 1u) << c.name;
            static_cast<IUnknown*>(object)->Release();
        } else {
            EXPECT_EQ(object, nullptr) << c.name;
        }
        EXPECT_EQ(sink.References(), 0u) << c.name;
    }
    TextSink sink;
    EXPECT_EQ(sink.QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(sink.References(), 0u);
}

TEST(EventsSink, CountsReferencesAndFreesNothingAtZero) {
    TextSink sink;
    ILXCommunicationEvents* events = &sink;
    EXPECT_EQ(events->AddRef(), 1u);
    EXPECT_EQ(events->AddRef(), 2u);
    EXPECT_EQ(events->Release(), 1u);
    EXPECT_EQ(events->Release(), 0u);
    // Still the owner's object after the last Release.
    EXPECT_EQ(events->OnMessage(16, KapBSTR("after"), KapBSTR("")), S_OK);
    EXPECT_EQ(sink.heard, "after;");
}

class EventsSinkWithComponent : public testsupport::ChannelTest {};

TEST_F(EventsSinkWithComponent, HearsMessagesAndIsLeftBalanced) {
    TextSink sink;
    testsupport::AppendToFile(incoming, testsupport::Line(1, "progress", "before"));
    const LONG cookie = Advise(&sink);
    testsupport::AppendToFile(incoming, testsupport::Line(2, "stop", "after"));
    EXPECT_EQ(PollNextSecond(), S_OK);
    EXPECT_EQ(component->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.heard, "before;after;");
    EXPECT_EQ(sink.References(), 0u);
}

}  // namespace
