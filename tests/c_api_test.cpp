// libtolvane's C interface: the same calls through opaque handles, status codes, the message
// getter and the event callback.
#include "tolvane/tolvane.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>

#include "support/images.hpp"
#include "support/run_tool.hpp"

extern "C" const char* c_caller_version(void);

namespace tolvane::test {
namespace {

struct Context {
    std::unique_ptr<tolvane_context, void (*)(tolvane_context*)> handle{tolvane_context_new(),
                                                                        tolvane_context_free};
    tolvane_context* get() const { return handle.get(); }
};

struct Recorded {
    std::vector<std::pair<tolvane_step, std::string>> steps;
    tolvane_context* cancel_on_progress = nullptr;
};

extern "C" void record_event(const tolvane_event* event, void* user_data) {
    auto* recorded = static_cast<Recorded*>(user_data);
    recorded->steps.emplace_back(event->step, event->path);
    if (event->step == TOLVANE_STEP_PROGRESS && recorded->cancel_on_progress != nullptr) {
        tolvane_cancel(recorded->cancel_on_progress);
    }
}

void write_inputs(const Scratch& scratch) {
    scratch.write("loader.bin", pattern(100, 2));
    scratch.write("os.img", android_package(300, 0x0A0B0C0D));
}

TEST(CApi, PacksUnpacksAndInspects) {
    Scratch scratch;
    write_inputs(scratch);
    Context context;
    Recorded recorded;
    tolvane_set_event_callback(context.get(), record_event, &recorded);
    const std::string image = scratch.path("update.img");
    ASSERT_EQ(tolvane_pack(context.get(), "QV86", scratch.path("loader.bin").c_str(),
                           scratch.path("os.img").c_str(), image.c_str(), 0, "2024-05-06T07:08:09"),
              TOLVANE_OK)
        << tolvane_message(context.get());
    EXPECT_STREQ(tolvane_message(context.get()), "");
    const Bytes bytes = read_file(image);
    EXPECT_EQ(tolvane_last_digest(context.get()),
              md5sum_of(Bytes(bytes.begin(), bytes.begin() + 502)));
    ASSERT_FALSE(recorded.steps.empty());
    EXPECT_EQ(recorded.steps.front().first, TOLVANE_STEP_START);
    EXPECT_EQ(recorded.steps.back(), std::make_pair(TOLVANE_STEP_OK, image));

    std::filesystem::create_directory(scratch.path("out"));
    ASSERT_EQ(tolvane_unpack(context.get(), image.c_str(), scratch.path("out").c_str()), TOLVANE_OK)
        << tolvane_message(context.get());
    EXPECT_EQ(read_file(scratch.path("out/boot.bin")), pattern(100, 2));

    tolvane_report* report = nullptr;
    ASSERT_EQ(tolvane_info(context.get(), image.c_str(), &report), TOLVANE_OK);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(tolvane_report_sound(report), 1);
    const RunResult cli = run_tool({"info", "--update_image", image, "--json"});
    EXPECT_EQ(std::string(tolvane_report_json(report)) + "\n", cli.out);
    tolvane_report_free(report);
    EXPECT_STREQ(tolvane_version(), "1.1");
    EXPECT_STREQ(c_caller_version(), "1.1");
}

TEST(CApi, FailuresComeAsStatusAndMessage) {
    Scratch scratch;
    write_inputs(scratch);
    Context context;
    const std::string loader = scratch.path("loader.bin");
    const std::string os_image = scratch.path("os.img");
    const std::string image = scratch.path("update.img");
    struct Case {
        std::string name;
        std::function<tolvane_status()> call;
        tolvane_status expected;
        std::string message;
    };
    tolvane_report* report = nullptr;
    const Case cases[] = {
        {"refused chip",
         [&] {
             return tolvane_pack(context.get(), "QV1", loader.c_str(), os_image.c_str(),
                                 image.c_str(), 0, nullptr);
         },
         TOLVANE_FAILED, "invalid chip ['QV1']"},
        {"no loader",
         [&] {
             return tolvane_pack(context.get(), "QV86", image.c_str(), os_image.c_str(),
                                 image.c_str(), 0, nullptr);
         },
         TOLVANE_FAILED, image + " is not exist"},
        {"malformed time",
         [&] {
             return tolvane_pack(context.get(), "QV86", loader.c_str(), os_image.c_str(),
                                 image.c_str(), 0, "yesterday");
         },
         TOLVANE_INVALID_ARGUMENT, "invalid time 'yesterday': expected YYYY-MM-DDTHH:MM:SS"},
        {"null path",
         [&] {
             return tolvane_pack(context.get(), "QV86", nullptr, os_image.c_str(), image.c_str(), 0,
                                 nullptr);
         },
         TOLVANE_INVALID_ARGUMENT, "pack needs a chip, a loader, an OS image and an output"},
        {"no image", [&] { return tolvane_unpack(context.get(), image.c_str(), loader.c_str()); },
         TOLVANE_FAILED, image + " is not exist."},
        {"output not a directory",
         [&] { return tolvane_unpack(context.get(), os_image.c_str(), loader.c_str()); },
         TOLVANE_FAILED, loader + " is not a directory"},
        {"info of nothing", [&] { return tolvane_info(context.get(), image.c_str(), &report); },
         TOLVANE_FAILED, image + " is not exist."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
        EXPECT_EQ(tolvane_message(context.get()), c.message) << c.name;
    }
    EXPECT_EQ(report, nullptr);
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img"}));
    EXPECT_EQ(tolvane_unpack(nullptr, image.c_str(), "."), TOLVANE_INVALID_ARGUMENT);
    EXPECT_STREQ(tolvane_message(nullptr), "no context");
}

TEST(CApi, InspectsAHeadInMemory) {
    const Bytes image = image_bytes(ImageParts{});
    Context context;
    tolvane_report* report = nullptr;
    ASSERT_EQ(tolvane_inspect_head(context.get(), image.data(), 102, image.size() + 1, &report),
              TOLVANE_OK);
    const auto json = nlohmann::json::parse(tolvane_report_json(report));
    EXPECT_EQ(json["problems"],
              nlohmann::json::array({"the trailer length is 33, not 32, 160 or 288"}));
    EXPECT_EQ(json["md5"], "unchecked");
    EXPECT_EQ(tolvane_report_sound(report), 0);
    tolvane_report_free(report);
    EXPECT_EQ(tolvane_inspect_head(context.get(), nullptr, 5, 5, &report),
              TOLVANE_INVALID_ARGUMENT);
}

TEST(CApi, CancelFromTheCallbackLeavesNothingAndIsUsedUp) {
    Scratch scratch;
    write_inputs(scratch);
    scratch.write("os.img", android_package(3 * 1024 * 1024, 1));
    Context context;
    Recorded recorded{{}, context.get()};
    tolvane_set_event_callback(context.get(), record_event, &recorded);
    const std::string loader = scratch.path("loader.bin");
    const std::string os_image = scratch.path("os.img");
    const std::string image = scratch.path("update.img");
    EXPECT_EQ(tolvane_pack(context.get(), "QV86", loader.c_str(), os_image.c_str(), image.c_str(),
                           0, nullptr),
              TOLVANE_CANCELLED);
    EXPECT_STREQ(tolvane_message(context.get()), "cancelled");
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img"}));

    recorded.cancel_on_progress = nullptr;
    EXPECT_EQ(tolvane_pack(context.get(), "QV86", loader.c_str(), os_image.c_str(), image.c_str(),
                           0, nullptr),
              TOLVANE_OK)
        << tolvane_message(context.get());
}

}  // namespace
}  // namespace tolvane::test
