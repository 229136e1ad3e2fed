// The objects a VST3 plug-in calls back, driven through their interface tables as a
// plug-in would: counts and queries, the host context's factory, messages and their
// attributes, the component handler, the editor frame with its run loop, state
// streams and the parameter change lists.
#include "plugins/host/vst3_objects.hpp"
#include "support/idle_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace bnk::plugins::host::vst3 {
namespace {

using namespace std::chrono_literals;

// Stands for an interface that none of the objects under test offers, so each of them has to
// refuse it.
constexpr Iid kForeign = BNK_VST3_IID_PLUG_VIEW;

// Reads the count through a balanced pair, because release returns the count left afterwards. The
// object must still be alive, and its count ends where it began.
std::uint32_t count_of(void* p) {
    add_ref(p);
    return release(p);
}

TEST(Vst3Objects, EachAnswersFUnknownAndItsOwnInterfaceOnly) {
    auto ring = std::make_shared<ParamQueue>();
    struct Case {
        const char* name;
        void* object;
        Iid own;
        // True where a query for the run loop must succeed; the check runs both ways, so an object
        // that wrongly offers one fails too.
        bool run_loop;
    };
    auto context = HostContext::create();
    auto module_context = HostContext::create(true);
    auto message = ConnectionMessage::create();
    auto attributes = MessageAttributes::create();
    auto handler = EditHandler::create(ring);
    auto frame = EditorFrame::create();
    auto stream = StateStream::create();
    auto changes = ParamChangeList::create();
    const Case cases[] = {
        {"host context", context.get(), kIidHostApplication, false},
        {"module context", module_context.get(), kIidHostApplication, true},
        {"message", message.get(), kIidMessage, false},
        {"attributes", attributes.get(), kIidAttributeList, false},
        {"handler", handler.get(), kIidComponentHandler, false},
        {"frame", frame.get(), kIidPlugFrame, true},
        {"stream", stream.get(), kIidBStream, false},
        {"changes", changes.get(), kIidParameterChanges, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_of(c.object), 1u);
        // Both ids must yield the same pointer, and each successful query adds one reference that
        // the caller gives back: 1, then 2, then 1 again.
        for (const Iid& iid : {kIidFUnknown, c.own}) {
            void* out = nullptr;
            ASSERT_EQ(unknown_of(c.object)->vtbl->query_interface(c.object, iid.data(), &out), BNK_VST3_OK);
            EXPECT_EQ(out, c.object);
            EXPECT_EQ(count_of(c.object), 2u);
            EXPECT_EQ(release(out), 1u);
        }
        // A marker that is neither null nor a real object shows the difference between an
        // untouched out pointer and one set to null. It is compared, never dereferenced.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(unknown_of(c.object)->vtbl->query_interface(c.object, kForeign.data(), &out), BNK_VST3_NO_INTERFACE);
        EXPECT_EQ(out, reinterpret_cast<void*>(0x1));  // left unwritten
        // The run loop is another face of the same object, counted with it.
        void* loop = nullptr;
        const auto r = unknown_of(c.object)->vtbl->query_interface(c.object, kIidRunLoop.data(), &loop);
        EXPECT_EQ(r == BNK_VST3_OK, c.run_loop);
        if (loop) {
            // The face has an address of its own, yet holding it raises the main object's count to
            // 2. Asking the face for FUnknown must lead back to the main pointer, since that
            // pointer is how COM-style code tells whether two interfaces belong to one object.
            EXPECT_NE(loop, c.object);
            EXPECT_EQ(count_of(c.object), 2u);
            void* back = nullptr;
            ASSERT_EQ(unknown_of(loop)->vtbl->query_interface(loop, kIidFUnknown.data(), &back), BNK_VST3_OK);
            EXPECT_EQ(back, c.object);
            release(back);
            release(loop);
        }
        // Catches a reference leaked or released twice by any of the queries above.
        EXPECT_EQ(count_of(c.object), 1u);
    }
}

TEST(Vst3Objects, TheHostContextNamesItselfAndMakesMessagesAndAttributeLists) {
    auto context = HostContext::create();
    auto* host = reinterpret_cast<bnk_vst3_host_application*>(context.get());
    bnk_vst3_char16 name[128];
    // Filling with nonzero units first proves that get_name writes the terminator itself. The name
    // has eight units, so the zero belongs at index 8.
    std::fill(std::begin(name), std::end(name), 0xFFFF);
    ASSERT_EQ(host->vtbl->get_name(host, name), BNK_VST3_OK);
    EXPECT_EQ(utf16_text(name, 128), "Brannock");
    EXPECT_EQ(name[8], 0);

    // One recognised id of the two is enough: a null or foreign class id falls back on the
    // interface id, and a foreign interface id does not spoil a known class id. With neither
    // recognised, as with a foreign class and plain FUnknown, nothing is made.
    struct Case {
        const std::uint8_t* cid;
        const std::uint8_t* iid;
        std::optional<Iid> made;  // none: refused
    };
    const Case cases[] = {
        {kIidMessage.data(), kIidMessage.data(), kIidMessage},
        {nullptr, kIidMessage.data(), kIidMessage},
        {kIidAttributeList.data(), kForeign.data(), kIidAttributeList},
        {kForeign.data(), kIidAttributeList.data(), kIidAttributeList},
        {nullptr, nullptr, std::nullopt},
        {kForeign.data(), kIidFUnknown.data(), std::nullopt},
    };
    for (const auto& c : cases) {
        // Unlike a refused query_interface, a refused create_instance must overwrite the marker
        // with null.
        void* obj = reinterpret_cast<void*>(0x1);
        const auto r = host->vtbl->create_instance(host, c.cid, c.iid, &obj);
        if (!c.made) {
            EXPECT_EQ(r, BNK_VST3_FALSE);
            EXPECT_EQ(obj, nullptr);
            continue;
        }
        ASSERT_EQ(r, BNK_VST3_OK);
        // The new object arrives with one reference that belongs to the caller, so after the extra
        // query is paid back the last release must reach 0.
        EXPECT_EQ(count_of(obj), 1u);
        void* again = nullptr;
        EXPECT_EQ(unknown_of(obj)->vtbl->query_interface(obj, c.made->data(), &again), BNK_VST3_OK);
        release(again);
        EXPECT_EQ(release(obj), 0u);
    }
}

TEST(Vst3Objects, MessagesKeepTheirIdAndAttributesHoldOneValueAKey) {
    auto message = ConnectionMessage::create();
    auto* m = reinterpret_cast<bnk_vst3_message*>(message.get());
    EXPECT_EQ(m->vtbl->get_message_id(m), nullptr);
    std::string id = "latency";
    m->vtbl->set_message_id(m, id.c_str());
    id[0] = 'X';  // a copy is kept
    EXPECT_STREQ(m->vtbl->get_message_id(m), "latency");
    m->vtbl->set_message_id(m, nullptr);
    EXPECT_EQ(m->vtbl->get_message_id(m), nullptr);

    bnk_vst3_attribute_list* a = m->vtbl->get_attributes(m);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(count_of(a), 1u);  // the getter adds no reference

    std::int64_t i = 0;
    double f = 0;
    ASSERT_EQ(a->vtbl->set_int(a, "k", 42), BNK_VST3_OK);
    ASSERT_EQ(a->vtbl->get_int(a, "k", &i), BNK_VST3_OK);
    EXPECT_EQ(i, 42);
    // A value is not converted between types: reading the integer as a float is refused, although
    // the key exists.
    EXPECT_EQ(a->vtbl->get_float(a, "k", &f), BNK_VST3_FALSE);
    const bnk_vst3_char16 ten[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0};
    ASSERT_EQ(a->vtbl->set_string(a, "k", ten), BNK_VST3_OK);
    EXPECT_EQ(a->vtbl->get_int(a, "k", &i), BNK_VST3_FALSE);  // the string replaced the integer
    bnk_vst3_char16 out[8];
    std::fill(std::begin(out), std::end(out), 0x7777);
    // The size is in bytes, not units. Ten bytes hold five 16-bit units, so the ten letters are
    // cut to four plus the terminator at out[4].
    ASSERT_EQ(a->vtbl->get_string(a, "k", out, 10), BNK_VST3_OK);
    EXPECT_EQ(utf16_text(out, 8), "abcd");
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 0x7777);  // nothing past the 10 bytes
    // One byte cannot hold even the terminator, so the call is refused and the buffer keeps the
    // 'a' of the previous read.
    EXPECT_EQ(a->vtbl->get_string(a, "k", out, 1), BNK_VST3_INVALID_ARGUMENT);
    EXPECT_EQ(out[0], 'a');

    const std::uint8_t blob[] = {1, 2, 3};
    ASSERT_EQ(a->vtbl->set_binary(a, "b", blob, 3), BNK_VST3_OK);
    const void* data = nullptr;
    std::uint32_t size = 0;
    // Binary values come back as a pointer and a size, not copied into a buffer of the caller's.
    ASSERT_EQ(a->vtbl->get_binary(a, "b", &data, &size), BNK_VST3_OK);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(data, blob, 3), 0);
    ASSERT_EQ(a->vtbl->set_float(a, nullptr, 0.5), BNK_VST3_OK);  // a null id is the empty key
    ASSERT_EQ(a->vtbl->get_float(a, "", &f), BNK_VST3_OK);
    EXPECT_EQ(f, 0.5);
    // A null string is stored as an empty one: the key exists afterwards and reading it succeeds
    // with just a terminator.
    ASSERT_EQ(a->vtbl->set_string(a, "null", nullptr), BNK_VST3_OK);
    ASSERT_EQ(a->vtbl->get_string(a, "null", out, 16), BNK_VST3_OK);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(a->vtbl->get_int(a, "missing", &i), BNK_VST3_FALSE);

    // A plug-in may keep the attributes past the message.
    add_ref(a);
    // The list has its own count, so dropping the message takes away only the message's reference.
    // The one added above keeps the list and its values usable, and its release is the last.
    message.reset();
    EXPECT_EQ(a->vtbl->get_binary(a, "b", &data, &size), BNK_VST3_OK);
    EXPECT_EQ(release(a), 0u);
}

TEST(Vst3Objects, TheHandlerCollectsEditsRestartsAndStateChangesAlsoWithAFullRing) {
    auto ring = std::make_shared<ParamQueue>();
    auto handler = EditHandler::create(ring);
    auto* h = reinterpret_cast<bnk_vst3_component_handler*>(handler.get());
    // Fills the ring to its capacity of 256. These pushes go to the ring alone; they do not show
    // up in take_edits below.
    for (std::uint32_t i = 0; i < 256; ++i) handler->push(i, 0.5);
    std::pair<std::uint32_t, double> e;
    // Peeking leaves the entry in place, which is why all 256 can still be popped later.
    EXPECT_TRUE(ring->ring.peek(e));
    EXPECT_EQ(h->vtbl->begin_edit(h, 7), BNK_VST3_OK);
    EXPECT_EQ(h->vtbl->perform_edit(h, 7, 0.25), BNK_VST3_OK);  // the ring is full: dropped there
    EXPECT_EQ(h->vtbl->perform_edit(h, 8, 0.75), BNK_VST3_OK);
    EXPECT_EQ(h->vtbl->end_edit(h, 7), BNK_VST3_OK);
    // Edits are collected apart from the ring and in order, so a full ring loses none of them
    // here. Taking them empties the collection.
    EXPECT_EQ(handler->take_edits(), (std::vector<std::pair<std::uint32_t, double>>{{7, 0.25}, {8, 0.75}}));
    EXPECT_TRUE(handler->take_edits().empty());
    // Reading the flag also clears it, so one change is reported once.
    EXPECT_TRUE(handler->take_state_changed());
    EXPECT_FALSE(handler->take_state_changed());
    std::size_t n = 0;
    while (ring->ring.pop(e)) ++n;
    // The two edits made while the ring was full must not raise the queued count to 258. Popping
    // the ring directly, as this loop does, does not lower it either, so it still stands at 256.
    EXPECT_EQ(n, 256u);
    // Only what went in counts as waiting for the plug-in: a state read waits for no more.
    EXPECT_EQ(ring->queued.load(), 256u);

    EXPECT_EQ(h->vtbl->restart_component(h, BNK_VST3_RESTART_PARAM_VALUES_CHANGED), BNK_VST3_OK);
    EXPECT_EQ(h->vtbl->restart_component(h, BNK_VST3_RESTART_LATENCY_CHANGED), BNK_VST3_OK);
    // Flags from separate calls are combined until taken: 4 for the parameter values and 8 for the
    // latency give 0xC. Taking them resets them to 0.
    EXPECT_EQ(handler->take_restart_flags(), 0xCu);
    EXPECT_EQ(handler->take_restart_flags(), 0u);
}

// A plug-in's view as the frame sees it: records the sizes it is given.
struct FakeView {
    // Must stay the first member: the frame gets this struct cast to a plug view and finds the
    // function table at its start.
    const bnk_vst3_plug_view_vtbl* vtbl;
    std::vector<std::pair<int, int>> sizes;
    // While this is null, on_size only records and makes no nested request.
    bnk_vst3_plug_frame* frame = nullptr;
};
bnk_vst3_plug_view_vtbl fake_view_vtbl() {
    // Only on_size is filled in below; the other entries stay null, so a call through any of them
    // would crash the test.
    bnk_vst3_plug_view_vtbl v{};
    v.on_size = [](void* self, bnk_vst3_view_rect* r) -> bnk_vst3_result {
        auto* f = static_cast<FakeView*>(self);
        // Recorded before the nested request, so that a second call would see two sizes and stop
        // asking, which keeps a failing frame from recursing without end.
        f->sizes.emplace_back(r->right - r->left, r->bottom - r->top);
        // A view that asks again while it is being sized.
        if (f->frame && f->sizes.size() == 1) {
            bnk_vst3_view_rect again{0, 0, 7, 7};
            f->frame->vtbl->resize_view(f->frame, reinterpret_cast<bnk_vst3_plug_view*>(f), &again);
        }
        return BNK_VST3_OK;
    };
    return v;
}

TEST(Vst3Objects, TheFrameNotesResizeRequestsAndSizesTheView) {
    auto frame = EditorFrame::create();
    auto* f = reinterpret_cast<bnk_vst3_plug_frame*>(frame.get());
    // A request without a rectangle is refused and leaves nothing to take.
    EXPECT_EQ(f->vtbl->resize_view(f, nullptr, nullptr), BNK_VST3_INVALID_ARGUMENT);
    EXPECT_FALSE(frame->take_resize());
    // The width is 810 - 10 = 800, while the height of 20 - 20 = 0 is raised to 1. A null view is
    // accepted here: the request is just noted.
    bnk_vst3_view_rect flat{10, 20, 810, 20};
    ASSERT_EQ(f->vtbl->resize_view(f, nullptr, &flat), BNK_VST3_OK);
    EXPECT_EQ(frame->take_resize(), (std::pair<std::int32_t, std::int32_t>{800, 1}));
    EXPECT_FALSE(frame->take_resize());

    static const auto vtbl = fake_view_vtbl();
    FakeView view{&vtbl, {}, f};
    bnk_vst3_view_rect r{0, 0, 300, 200};
    // The frame calls on_size with 300 by 200, and the view asks for 7 by 7 from inside that call.
    // The later request replaces the noted size.
    ASSERT_EQ(f->vtbl->resize_view(f, reinterpret_cast<bnk_vst3_plug_view*>(&view), &r), BNK_VST3_OK);
    // The nested request is noted, but the view is not sized a second time from inside.
    EXPECT_EQ(view.sizes, (std::vector<std::pair<int, int>>{{300, 200}}));
    EXPECT_EQ(frame->take_resize(), (std::pair<std::int32_t, std::int32_t>{7, 7}));
}

TEST(Vst3Objects, StreamsReadWriteAndSeekWithinTheirBytes) {
    auto stream = StateStream::create({1, 2, 3, 4, 5, 6});
    auto* s = reinterpret_cast<bnk_vst3_bstream*>(stream.get());
    std::int64_t pos = -1;
    struct Seek {
        std::int64_t offset;
        std::int32_t mode;
        std::int64_t want;
    };
    // The seeks build on each other in a six-byte stream, and results are clamped to 0 through 6.
    // From 6, going back 2 gives 4. The last case would overflow if the offset were simply added
    // to the end, 6 + INT64_MAX, yet must land on 6.
    for (const Seek& c : {Seek{-5, BNK_VST3_SEEK_SET, 0}, Seek{100, BNK_VST3_SEEK_END, 6}, Seek{-2, BNK_VST3_SEEK_CUR, 4},
                          Seek{INT64_MIN, BNK_VST3_SEEK_CUR, 0}, Seek{INT64_MAX, BNK_VST3_SEEK_END, 6}}) {
        ASSERT_EQ(s->vtbl->seek(s, c.offset, c.mode, &pos), BNK_VST3_OK);
        EXPECT_EQ(pos, c.want) << c.offset << " " << c.mode;
    }
    EXPECT_EQ(s->vtbl->seek(s, 0, 3, &pos), BNK_VST3_INVALID_ARGUMENT);
    EXPECT_EQ(pos, 6);
    std::uint8_t buf[8] = {};
    std::int32_t n = -1;
    // Reaching the end is not an error: the result is OK and only the count of 0 tells the reader
    // that nothing is left.
    EXPECT_EQ(s->vtbl->read(s, buf, 4, &n), BNK_VST3_OK);  // at the end
    EXPECT_EQ(n, 0);
    s->vtbl->seek(s, 4, BNK_VST3_SEEK_SET, nullptr);
    // Two bytes remain after position 4, so asking for eight delivers 5 and 6 and reports 2.
    EXPECT_EQ(s->vtbl->read(s, buf, 8, &n), BNK_VST3_OK);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(s->vtbl->read(s, buf, -3, &n), BNK_VST3_OK);
    EXPECT_EQ(n, 0);
    // Writing in the middle overwrites, past the end grows.
    s->vtbl->seek(s, 5, BNK_VST3_SEEK_SET, nullptr);
    std::uint8_t more[] = {9, 9, 9};
    // Starting at position 5, the first byte replaces the 6 and the other two extend the stream
    // from six bytes to eight, where the position ends up.
    EXPECT_EQ(s->vtbl->write(s, more, 3, &n), BNK_VST3_OK);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(stream->bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 9, 9, 9}));
    EXPECT_EQ(s->vtbl->tell(s, &pos), BNK_VST3_OK);
    EXPECT_EQ(pos, 8);
    EXPECT_EQ(s->vtbl->write(s, nullptr, 2, &n), BNK_VST3_INVALID_ARGUMENT);
    EXPECT_EQ(s->vtbl->tell(s, nullptr), BNK_VST3_OK);
}

TEST(Vst3Objects, ChangeListsHold64QueuesOfOnePointEach) {
    auto list = ParamChangeList::create();
    auto* l = reinterpret_cast<bnk_vst3_parameter_changes*>(list.get());
    // Ids are added in ascending order, so each queue's index equals its id, which the lookups
    // below rely on.
    for (std::uint32_t id = 0; id < 64; ++id) {
        std::int32_t index = -1;
        ASSERT_NE(l->vtbl->add_parameter_data(l, &id, &index), nullptr) << id;
        EXPECT_EQ(index, static_cast<std::int32_t>(id));
    }
    std::uint32_t extra = 64, again = 3;
    std::int32_t index = -1;
    EXPECT_EQ(l->vtbl->add_parameter_data(l, &extra, &index), nullptr);
    EXPECT_EQ(l->vtbl->add_parameter_data(l, nullptr, &index), nullptr);
    // An id already present gets its existing queue even though the list is full, so the lookup
    // must come before the capacity check.
    bnk_vst3_param_value_queue* q = l->vtbl->add_parameter_data(l, &again, &index);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(q, l->vtbl->get_parameter_data(l, 3));
    EXPECT_EQ(l->vtbl->get_parameter_count(l), 64);
    EXPECT_EQ(l->vtbl->get_parameter_data(l, 64), nullptr);
    EXPECT_EQ(l->vtbl->get_parameter_data(l, -1), nullptr);

    EXPECT_EQ(q->vtbl->get_parameter_id(q), 3u);
    EXPECT_EQ(q->vtbl->get_point_count(q), 0);
    std::int32_t point = -1, offset = -1;
    double value = 0;
    // A queue keeps one point: the second add replaces the first and reports index 0 again. The
    // given offsets 10 and 99 are not kept; the point reads back at offset 0 with the last value.
    EXPECT_EQ(q->vtbl->add_point(q, 10, 0.25, &point), BNK_VST3_OK);
    EXPECT_EQ(q->vtbl->add_point(q, 99, 0.75, &point), BNK_VST3_OK);
    EXPECT_EQ(point, 0);
    EXPECT_EQ(q->vtbl->get_point_count(q), 1);
    ASSERT_EQ(q->vtbl->get_point(q, 0, &offset, &value), BNK_VST3_OK);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(value, 0.75);
    EXPECT_EQ(q->vtbl->get_point(q, 1, &offset, &value), BNK_VST3_INVALID_ARGUMENT);

    // A queue counts with its list; emptied by the host, the list starts over.
    add_ref(q);
    // The reference taken on the queue shows in the list's count, so a plug-in holding a queue
    // keeps the whole list alive.
    EXPECT_EQ(count_of(list.get()), 2u);
    release(q);
    list->clear();
    EXPECT_EQ(l->vtbl->get_parameter_count(l), 0);
    EXPECT_TRUE(list->add(9, 0.5));
    EXPECT_EQ(list->find(9)->points, 1);
}

// A plug-in's timer and descriptor handlers.
struct Handler {
    // Untyped because the same struct serves timer and descriptor tables; it must come first, as
    // callers find the table at the object's start.
    const void* vtbl;
    // Starts at 1 for the test's own hold. The handlers live on the stack, so release only counts
    // and never deletes.
    std::atomic<std::uint32_t> refs{1};
    int fd = -1;
    int calls = 0;
    std::function<void()> on_call;
};
template <class Vtbl>
Vtbl handler_vtbl() {
    Vtbl v{};
    v.unknown.add_ref = [](void* s) { return ++static_cast<Handler*>(s)->refs; };
    v.unknown.release = [](void* s) { return --static_cast<Handler*>(s)->refs; };
    return v;
}

TEST(Vst3Objects, TheRunLoopServesTimersAndDescriptorsUntilTheirFrameGoes) {
    static auto timer_vtbl = [] {
        auto v = handler_vtbl<bnk_vst3_timer_handler_vtbl>();
        v.on_timer = [](void* s) {
            auto* h = static_cast<Handler*>(s);
            ++h->calls;
            if (h->on_call) h->on_call();
        };
        return v;
    }();
    static auto fd_vtbl = [] {
        auto v = handler_vtbl<bnk_vst3_event_handler_vtbl>();
        v.on_fd_is_set = [](void* s, int fd) {
            auto* h = static_cast<Handler*>(s);
            char c;
            // Reading the byte drains the pipe; left there, the descriptor would stay ready and
            // the handler would be called on later rounds too.
            if (fd == h->fd && read(fd, &c, 1) == 1) ++h->calls;
        };
        return v;
    }();
    RunLoop& loop = RunLoop::instance();
    // The loop is one shared instance, so the end of the test compares with this figure instead of
    // assuming zero.
    const std::size_t before = loop.registrations();
    auto frame = EditorFrame::create();
    void* face = nullptr;
    ASSERT_EQ(unknown_of(frame.get())->vtbl->query_interface(frame.get(), kIidRunLoop.data(), &face), BNK_VST3_OK);
    auto* rl = static_cast<bnk_vst3_run_loop*>(face);

    Handler timer{&timer_vtbl}, events{&fd_vtbl}, second{&timer_vtbl};
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    events.fd = fds[0];
    auto* t = reinterpret_cast<bnk_vst3_timer_handler*>(&timer);
    auto* e = reinterpret_cast<bnk_vst3_event_handler*>(&events);
    EXPECT_EQ(rl->vtbl->register_timer(rl, nullptr, 5), BNK_VST3_INVALID_ARGUMENT);
    EXPECT_EQ(rl->vtbl->register_event_handler(rl, e, -1), BNK_VST3_INVALID_ARGUMENT);
    ASSERT_EQ(rl->vtbl->register_timer(rl, t, 1), BNK_VST3_OK);
    ASSERT_EQ(rl->vtbl->register_event_handler(rl, e, fds[0]), BNK_VST3_OK);
    // Registered after the first timer and with the same interval, so both can fall due in one
    // round. Removing this one from the first timer's callback must then take effect within that
    // round.
    ASSERT_EQ(rl->vtbl->register_timer(rl, reinterpret_cast<bnk_vst3_timer_handler*>(&second), 1), BNK_VST3_OK);
    EXPECT_EQ(rl->vtbl->register_event_handler(rl, e, fds[0]), BNK_VST3_FALSE);
    EXPECT_EQ(timer.refs, 2u);  // held while registered
    // The first timer unregisters the second before its turn: the second is not called.
    timer.on_call = [&] { rl->vtbl->unregister_timer(rl, reinterpret_cast<bnk_vst3_timer_handler*>(&second)); };

    ASSERT_EQ(write(fds[1], "x", 1), 1);
    (void)bnk::test::eventually(
        [&] {
            // Nothing is served in the background here: timers and descriptors get their calls
            // from inside serve, on this thread. The wait's own result is ignored because the
            // checks below show which handler was not reached.
            loop.serve();
            return timer.calls > 0 && events.calls > 0;
        },
        10s);
    // The timer repeats, so its count may exceed one, while the single byte written allows exactly
    // one descriptor call.
    EXPECT_GE(timer.calls, 1);
    EXPECT_EQ(events.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(second.refs, 1u);
    EXPECT_EQ(rl->vtbl->unregister_timer(rl, reinterpret_cast<bnk_vst3_timer_handler*>(&second)), BNK_VST3_FALSE);

    // What the view left registered goes with the frame.
    release(face);
    // The registrations were made through the run loop face but are filed under the frame's main
    // pointer. They have to go before the test returns, since the shared loop would otherwise keep
    // pointers to handlers on a dead stack.
    loop.drop_owner(frame.get());
    EXPECT_EQ(loop.registrations(), before);
    EXPECT_EQ(timer.refs, 1u);
    EXPECT_EQ(events.refs, 1u);
    close(fds[0]);
    close(fds[1]);
}

TEST(Vst3Objects, TextsOfFixedFieldsAndString128) {
    const char field[4] = {'a', 'b', static_cast<char>(0xFF), 'c'};  // no zero: the field's size ends it
    // 0xFF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is split
    // before the c because a hex escape would otherwise take it in as another digit.
    EXPECT_EQ(fixed_text(field, 4), "ab\xEF\xBF\xBD" "c");
    // 0xD800 has no low half after it and becomes U+FFFD, whereas 0xD83D with 0xDE00 forms the one
    // character U+1F600. The zero ends the text before the x, even though the limit of 7 would
    // reach it.
    const bnk_vst3_char16 units[] = {'O', 0xD800, 'k', 0xD83D, 0xDE00, 0, 'x'};
    EXPECT_EQ(utf16_text(units, 7), "O\xEF\xBF\xBDk\xF0\x9F\x98\x80");
    EXPECT_EQ(utf16_text(units, 1), "O");
}

}  // namespace
}  // namespace bnk::plugins::host::vst3
