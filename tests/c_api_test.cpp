// SPDX-License-Identifier: MIT
// libtolvane's C interface: the calls through opaque handles, the options object, the typed
// getters of a report, status and cause codes, and the event callback.
#include "tolvane/tolvane.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/images.hpp"
#include "support/run_tool.hpp"
#include "support/stalled_pipe.hpp"

// Exercises the C interface end to end in scratch directories: inputs are written, packed into an
// image, and the image is unpacked, inspected, repacked or verified. Small owning structs hold the
// context, options and report handles, so that a test which stops early still frees them. Results
// come back by two routes: reports read through typed getters, and the context, whose message,
// cause, errno, digest and paths describe its latest call and so are checked before the next one.
// Callbacks write into a recorder that has to stay alive for as long as it is registered. Expected
// values come from known input sizes, re-read files or the command line tool.
extern "C" const char* c_caller_version(void);
extern "C" int c_caller_version_number(void);

namespace tolvane::test {
namespace {

// To C++ the calls say that nothing throws out of them.
static_assert(noexcept(tolvane_context_new()));
// The operand of noexcept is not evaluated, so these null arguments reach no function; the checks
// cost nothing at run time and stop the build if a declaration loses its promise.
static_assert(noexcept(tolvane_pack(nullptr, nullptr)));
static_assert(noexcept(tolvane_verify(nullptr, nullptr, nullptr, 0, nullptr)));
static_assert(noexcept(tolvane_image_get_string(nullptr, TOLVANE_FIELD_FILE, nullptr)));
static_assert(noexcept(tolvane_version()));

// Ties a context to its scope. The unique_ptr makes the struct move-only, which rules out freeing
// one handle twice.
struct Context {
    std::unique_ptr<tolvane_context, void (*)(tolvane_context*)> handle{tolvane_context_new(),
                                                                        tolvane_context_free};
    tolvane_context* get() const { return handle.get(); }
};

// Owns an options object. It can be moved but not copied, which is what lets pack_options build
// one and return it by value.
struct Options {
    std::unique_ptr<tolvane_options, void (*)(tolvane_options*)> handle{tolvane_options_new(),
                                                                        tolvane_options_free};
    tolvane_options* get() const { return handle.get(); }
    // Returns the object itself so that settings can be chained. A refused setting is recorded as
    // a failure with its key, and the chain goes on. Callers often pass a temporary string, so the
    // pointer handed over is good for the length of this call and no longer.
    Options& set(tolvane_option key, const std::string& value) {
        EXPECT_EQ(tolvane_options_set_string(get(), key, value.c_str()), TOLVANE_OK) << key;
        return *this;
    }
};

// The handle is a plain pointer because the calls that make a report fill it through its address.
// It starts as null, so a test can tell that a failed call left no report behind.
struct Report {
    tolvane_report* handle = nullptr;
    ~Report() { tolvane_report_free(handle); }
    const tolvane_image* image(size_t index = 0) const {
        return tolvane_report_image(handle, index);
    }
};

// Keeps the step and path of the events in order of arrival. With cancel_on_progress null it just
// records; with a context there, the callback asks for a cancel as well.
struct Recorded {
    std::vector<std::pair<tolvane_step, std::string>> steps;
    tolvane_context* cancel_on_progress = nullptr;
};

// The library takes a C function pointer, hence the C linkage. The cast trusts the registration:
// user_data has to be the address of a Recorded, because nothing here can check its type.
extern "C" void record_event(const tolvane_event* event, void* user_data) {
    auto* recorded = static_cast<Recorded*>(user_data);
    // The path is copied into a string, so the record does not depend on how long the event lives.
    recorded->steps.emplace_back(event->step, event->path);
    if (event->step == TOLVANE_STEP_PROGRESS && recorded->cancel_on_progress != nullptr) {
        // The request is made from inside the running call, on the context that is doing the work,
        // and repeats on later progress events if there are some.
        tolvane_cancel(recorded->cancel_on_progress);
    }
}

// The sizes here are behind literals further down. 100 bytes of loader and 300 of OS image make
// the 400 of the writing step; with the 102-byte head they make the 502 bytes that the digest
// covers. A change of size has to be carried to those numbers.
void write_inputs(const Scratch& scratch) {
    scratch.write("loader.bin", pattern(100, 2));
    scratch.write("os.img", android_package(300, 0x0A0B0C0D));
}

// The four settings that the packing tests start from. No release time is among them, so a test
// that compares two separately packed images byte for byte has to set the same one on both.
Options pack_options(const Scratch& scratch) {
    Options options;
    options.set(TOLVANE_OPT_CHIP, "QV86")
        .set(TOLVANE_OPT_LOADER, scratch.path("loader.bin"))
        .set(TOLVANE_OPT_OS_IMAGE, scratch.path("os.img"))
        .set(TOLVANE_OPT_OUTPUT, scratch.path("update.img"));
    return options;
}

// A getter that fails leaves value null, and building a string from null is undefined, so the
// failure is recorded and an empty string returned. A caller that looks for an empty or non-empty
// text still has the recorded status to go by.
std::string string_field(const tolvane_image* image, tolvane_field field) {
    const char* value = nullptr;
    EXPECT_EQ(tolvane_image_get_string(image, field, &value), TOLVANE_OK) << field;
    return value != nullptr ? value : "";
}

uint64_t u64_field(const tolvane_image* image, tolvane_field field) {
    uint64_t value = 0;
    EXPECT_EQ(tolvane_image_get_u64(image, field, &value), TOLVANE_OK) << field;
    return value;
}

int64_t i64_field(const tolvane_image* image, tolvane_field field) {
    int64_t value = 0;
    EXPECT_EQ(tolvane_image_get_i64(image, field, &value), TOLVANE_OK) << field;
    return value;
}

int bool_field(const tolvane_image* image, tolvane_field field) {
    // Starts at -1, which is neither answer, so that a getter which returns OK without writing the
    // flag does not pass for false.
    int value = -1;
    EXPECT_EQ(tolvane_image_get_bool(image, field, &value), TOLVANE_OK) << field;
    return value;
}

// One image goes through pack, unpack and info on a single context. Its report is then held
// against the JSON of the command line tool, which makes the tool's output the reference for the
// getters.
TEST(CApi, PacksUnpacksAndInspectsThroughOptionsAndGetters) {
    Scratch scratch;
    write_inputs(scratch);
    Context context;
    Recorded recorded;
    tolvane_set_event_callback(context.get(), record_event, &recorded);
    Options options = pack_options(scratch);
    options.set(TOLVANE_OPT_RELEASE_TIME, "2024-05-06T07:08:09");
    EXPECT_EQ(tolvane_options_set_bool(options.get(), TOLVANE_OPT_SYNC, 1), TOLVANE_OK);
    const std::string image = scratch.path("update.img");
    ASSERT_EQ(tolvane_pack(context.get(), options.get()), TOLVANE_OK)
        << tolvane_message(context.get());
    // Success has to leave an empty message and no cause, not merely a status of OK.
    EXPECT_STREQ(tolvane_message(context.get()), "");
    EXPECT_EQ(tolvane_last_cause(context.get()), TOLVANE_E_NONE);
    const Bytes bytes = read_file(image);
    // The digest covers the head and both payloads, 102 + 100 + 300 = 502 bytes, and leaves out
    // the trailer that follows them.
    EXPECT_EQ(tolvane_last_digest(context.get()),
              md5sum_of(Bytes(bytes.begin(), bytes.begin() + 502)));
    EXPECT_EQ(tolvane_last_image_size(context.get()), bytes.size());
    ASSERT_FALSE(recorded.steps.empty());
    EXPECT_EQ(recorded.steps.front().first, TOLVANE_STEP_START);
    // The closing event names the finished image, while the opening one is checked for its step
    // alone.
    EXPECT_EQ(recorded.steps.back(), std::make_pair(TOLVANE_STEP_OK, image));

    // Unpack writes into a directory that is already there; a missing one is a failure, as a later
    // test shows.
    std::filesystem::create_directory(scratch.path("out"));
    Options unpacking;
    unpacking.set(TOLVANE_OPT_UPDATE_IMAGE, image).set(TOLVANE_OPT_OUTPUT, scratch.path("out"));
    ASSERT_EQ(tolvane_unpack(context.get(), unpacking.get()), TOLVANE_OK)
        << tolvane_message(context.get());
    EXPECT_EQ(read_file(scratch.path("out/boot.bin")), pattern(100, 2));

    Report report;
    // The same options object serves info although it still carries an output directory, so a
    // setting that info has no use for does not make it fail.
    ASSERT_EQ(tolvane_info(context.get(), unpacking.get(), &report.handle), TOLVANE_OK);
    ASSERT_NE(report.handle, nullptr);
    EXPECT_EQ(tolvane_report_sound(report.handle), 1);
    const RunResult cli = run_tool({"info", "--update_image", image, "--json"});
    // The library's JSON ends without a newline and the tool's output has one, so it is added
    // before the two are compared.
    EXPECT_EQ(std::string(tolvane_report_json(report.handle)) + "\n", cli.out);
    ASSERT_EQ(tolvane_report_count(report.handle), 1u);
    // With one image in the report, index 1 is the first past the end and gives null.
    EXPECT_EQ(tolvane_report_image(report.handle, 1), nullptr);

    // Every field agrees with the JSON the command line prints.
    const auto json = nlohmann::json::parse(cli.out);
    const tolvane_image* info = report.image();
    // The fields are split into three tables because a getter refuses a field of another type. A
    // new field belongs in the table whose getter matches the type the library gives it.
    const std::pair<tolvane_field, const char*> strings[] = {
        {TOLVANE_FIELD_FILE, "file"},
        {TOLVANE_FIELD_COMPRESSION, "compression"},
        {TOLVANE_FIELD_TAG, "tag"},
        {TOLVANE_FIELD_RELEASE_TIME, "release_time"},
        {TOLVANE_FIELD_CHIP_NAME, "chip_name"},
    };
    for (const auto& [field, key] : strings) {
        EXPECT_EQ(string_field(info, field), json[key].get<std::string>()) << key;
    }
    const std::pair<tolvane_field, const char*> unsigned_fields[] = {
        {TOLVANE_FIELD_FILE_SIZE, "file_size"},
        {TOLVANE_FIELD_HEAD_SIZE, "head_size"},
        {TOLVANE_FIELD_VERSION, "version"},
        {TOLVANE_FIELD_LOADER_OFFSET, "loader_offset"},
        {TOLVANE_FIELD_LOADER_SIZE, "loader_size"},
        {TOLVANE_FIELD_OS_IMAGE_OFFSET, "os_image_offset"},
        {TOLVANE_FIELD_OS_IMAGE_SIZE, "os_image_size"},
        {TOLVANE_FIELD_OS_SIZE_MIB, "os_size_mib"},
    };
    for (const auto& [field, key] : unsigned_fields) {
        EXPECT_EQ(u64_field(info, field), json[key].get<uint64_t>()) << key;
    }
    const std::pair<tolvane_field, const char*> signed_fields[] = {
        {TOLVANE_FIELD_CHIP, "chip"},
        {TOLVANE_FIELD_OS_TYPE, "os_type"},
        {TOLVANE_FIELD_TRAILER_SIZE, "trailer_size"},
    };
    for (const auto& [field, key] : signed_fields) {
        EXPECT_EQ(i64_field(info, field), json[key].get<int64_t>()) << key;
    }
    EXPECT_EQ(bool_field(info, TOLVANE_FIELD_HIGH_MARK), 0);
    EXPECT_EQ(bool_field(info, TOLVANE_FIELD_WELL_FORMED), 1);
    EXPECT_EQ(bool_field(info, TOLVANE_FIELD_SOUND), 1);
    EXPECT_EQ(tolvane_image_md5(info), TOLVANE_DIGEST_OK);
    EXPECT_EQ(tolvane_image_problem_count(info), 0u);
    // The image is not compressed, so the field is known and of the right type but has no value.
    // That is ABSENT, a status apart from the errors, and the caller must not take the variable
    // for a real size.
    uint64_t compressed = 0;
    EXPECT_EQ(tolvane_image_get_u64(info, TOLVANE_FIELD_COMPRESSED_SIZE, &compressed),
              TOLVANE_ABSENT);
}

// Repack may name its input as its output, which pack refuses with the same-file cause. The result
// is compared with a fresh pack using the same settings, so a leftover of the old head or digest
// would show as a difference.
TEST(CApi, RepacksInPlaceAndExtractsAPiece) {
    Scratch scratch;
    write_inputs(scratch);
    Context context;
    Options packing = pack_options(scratch);
    packing.set(TOLVANE_OPT_RELEASE_TIME, "2024-05-06T07:08:09");
    ASSERT_EQ(tolvane_pack(context.get(), packing.get()), TOLVANE_OK);
    const std::string image = scratch.path("update.img");
    Options repacking;
    repacking.set(TOLVANE_OPT_UPDATE_IMAGE, image)
        .set(TOLVANE_OPT_OUTPUT, image)
        .set(TOLVANE_OPT_RELEASE_TIME, "2030-01-02T03:04:05");
    ASSERT_EQ(tolvane_options_set_bool(repacking.get(), TOLVANE_OPT_NON_ANDROID_OS, 1), TOLVANE_OK);
    ASSERT_EQ(tolvane_repack(context.get(), repacking.get()), TOLVANE_OK)
        << tolvane_message(context.get());
    const Bytes repacked = read_file(image);
    EXPECT_EQ(tolvane_last_image_size(context.get()), repacked.size());
    // The last 32 bytes are the trailer that holds the digest, so they are cut off before it is
    // computed again.
    EXPECT_EQ(tolvane_last_digest(context.get()),
              md5sum_of(Bytes(repacked.begin(), repacked.end() - 32)));
    Options again = pack_options(scratch);
    again.set(TOLVANE_OPT_RELEASE_TIME, "2030-01-02T03:04:05")
        .set(TOLVANE_OPT_OUTPUT, scratch.path("again.img"));
    // The fresh pack needs this flag as well as the new time; leaving it out would make the
    // comparison below one between images with different settings.
    ASSERT_EQ(tolvane_options_set_bool(again.get(), TOLVANE_OPT_NON_ANDROID_OS, 1), TOLVANE_OK);
    ASSERT_EQ(tolvane_pack(context.get(), again.get()), TOLVANE_OK);
    EXPECT_EQ(read_file(image), read_file(scratch.path("again.img")));

    Options extracting;
    extracting.set(TOLVANE_OPT_UPDATE_IMAGE, image)
        .set(TOLVANE_OPT_PIECE, "loader")
        .set(TOLVANE_OPT_OUTPUT, scratch.path("loader-again.bin"));
    ASSERT_EQ(tolvane_extract(context.get(), extracting.get()), TOLVANE_OK)
        << tolvane_message(context.get());
    EXPECT_EQ(read_file(scratch.path("loader-again.bin")), read_file(scratch.path("loader.bin")));
    // Setting a key again replaces its value, so the image and output paths from the successful
    // extract stay in place and the piece name is the one thing that changes.
    extracting.set(TOLVANE_OPT_PIECE, "kernel");
    // The status and the cause say different things here. The options were complete, so the call
    // ran and FAILED; the cause tells that it was the value of one of them that was refused.
    EXPECT_EQ(tolvane_extract(context.get(), extracting.get()), TOLVANE_FAILED);
    EXPECT_EQ(tolvane_last_cause(context.get()), TOLVANE_E_INVALID_ARGUMENT);
    EXPECT_STREQ(tolvane_message(context.get()),
                 "invalid piece 'kernel': expected loader, os_image or trailer");
    // This object still holds NON_ANDROID_OS from the first repack, so the two flags now
    // contradict each other. Such a combination is refused with the status INVALID_ARGUMENT and
    // not with FAILED.
    ASSERT_EQ(tolvane_options_set_bool(repacking.get(), TOLVANE_OPT_ANDROID_OS, 1), TOLVANE_OK);
    EXPECT_EQ(tolvane_repack(context.get(), repacking.get()), TOLVANE_INVALID_ARGUMENT);
    Options flax;
    flax.set(TOLVANE_OPT_UPDATE_IMAGE, image)
        .set(TOLVANE_OPT_OUTPUT, scratch.path("flax.img"))
        .set(TOLVANE_OPT_CHIP, "QVFLAX");
    EXPECT_EQ(tolvane_repack(context.get(), flax.get()), TOLVANE_FAILED);
    // The message runs over two lines, a general one and then the reason. The comparison stops
    // after the expected tag, so the wording that follows it is free to change.
    EXPECT_TRUE(std::string(tolvane_message(context.get()))
                    .starts_with("get version failed\nQVFLAX expects the tag QVflaxFW"));
    EXPECT_EQ(tolvane_last_cause(context.get()), TOLVANE_E_INVALID_ARGUMENT);
}

// Unpack and extract say which files they wrote, named as their lines name them, and extract
// the size of its piece; a failed call leaves none from the one before.
TEST(CApi, UnpackAndExtractGiveTheFilesTheyWrote) {
    Scratch scratch;
    write_inputs(scratch);
    Context context;
    ASSERT_EQ(tolvane_pack(context.get(), pack_options(scratch).get()), TOLVANE_OK);
    const std::string image = scratch.path("update.img");
    const std::string out = scratch.path("out");
    std::filesystem::create_directory(out);
    // Collects the paths that the context reports for its latest call, and checks on the way that
    // the index just past the last one gives null. With no paths that is index 0, so the failure
    // cases test the bound too.
    const auto paths = [&] {
        std::vector<std::string> written;
        for (size_t i = 0; i < tolvane_last_piece_path_count(context.get()); ++i) {
            written.emplace_back(tolvane_last_piece_path(context.get(), i));
        }
        EXPECT_EQ(tolvane_last_piece_path(context.get(), written.size()), nullptr);
        return written;
    };
    Options unpacking;
    unpacking.set(TOLVANE_OPT_UPDATE_IMAGE, image).set(TOLVANE_OPT_OUTPUT, out);
    ASSERT_EQ(tolvane_unpack(context.get(), unpacking.get()), TOLVANE_OK)
        << tolvane_message(context.get());
    EXPECT_EQ(paths(), (std::vector<std::string>{out + "/boot.bin", out + "/firmware.img",
                                                 out + "/md5.bin"}));
    // Unpack writes three files, so there is no single piece to give the size of, and the size
    // reads as 0.
    EXPECT_EQ(tolvane_last_piece_size(context.get()), 0u);

    // Pairs the name that extract takes with the file that unpack writes for the same bytes, so
    // the two ways out of an image can be compared with each other.
    const std::pair<const char*, const char*> pieces[] = {
        {"loader", "boot.bin"}, {"os_image", "firmware.img"}, {"trailer", "md5.bin"}};
    for (const auto& [piece, unpacked] : pieces) {
        const std::string output = scratch.path(std::string(piece) + ".out");
        Options extracting;
        extracting.set(TOLVANE_OPT_UPDATE_IMAGE, image)
            .set(TOLVANE_OPT_PIECE, piece)
            .set(TOLVANE_OPT_OUTPUT, output);
        ASSERT_EQ(tolvane_extract(context.get(), extracting.get()), TOLVANE_OK)
            << piece << ": " << tolvane_message(context.get());
        // The list holds exactly one path, the output as it was given, which also shows that the
        // paths of the call before have been dropped.
        EXPECT_EQ(paths(), std::vector<std::string>{output}) << piece;
        const Bytes written = read_file(output);
        EXPECT_EQ(written, read_file(out + "/" + unpacked)) << piece;
        EXPECT_EQ(tolvane_last_piece_size(context.get()), written.size()) << piece;
    }

    Options wrong_piece;
    wrong_piece.set(TOLVANE_OPT_UPDATE_IMAGE, image)
        .set(TOLVANE_OPT_PIECE, "kernel")
        .set(TOLVANE_OPT_OUTPUT, scratch.path("kernel.out"));
    EXPECT_EQ(tolvane_extract(context.get(), wrong_piece.get()), TOLVANE_FAILED);
    EXPECT_EQ(paths(), std::vector<std::string>{});
    EXPECT_EQ(tolvane_last_piece_size(context.get()), 0u);
    // A successful unpack comes first to fill the list with three paths. Without it, the empty
    // list after the failure below would prove nothing, because the refused extract had already
    // left it empty.
    ASSERT_EQ(tolvane_unpack(context.get(), unpacking.get()), TOLVANE_OK);
    unpacking.set(TOLVANE_OPT_OUTPUT, scratch.path("missing"));
    EXPECT_EQ(tolvane_unpack(context.get(), unpacking.get()), TOLVANE_FAILED);
    EXPECT_EQ(paths(), std::vector<std::string>{});
    // These three queries accept a null context and answer as if nothing had been written.
    EXPECT_EQ(tolvane_last_piece_path_count(nullptr), 0u);
    EXPECT_EQ(tolvane_last_piece_path(nullptr, 0), nullptr);
    EXPECT_EQ(tolvane_last_piece_size(nullptr), 0u);
}

// A damaged image is refused by repack as not an image, and resealed with ACCEPT_MISMATCH.
TEST(CApi, RepackRefusesADamagedImageUnlessAcceptMismatchIsSet) {
    Scratch scratch;
    write_inputs(scratch);
    Context context;
    Options packing = pack_options(scratch);
    ASSERT_EQ(tolvane_pack(context.get(), packing.get()), TOLVANE_OK);
    const std::string image = scratch.path("update.img");
    Bytes damaged = read_file(image);
    // Offset 110 lies past the 102-byte head and before the trailer at 502. One flipped payload
    // bit therefore leaves the head readable and makes the digest the one thing that is wrong.
    damaged[110] ^= 1;
    write_file(image, damaged);
    Options repacking;
    repacking.set(TOLVANE_OPT_UPDATE_IMAGE, image).set(TOLVANE_OPT_OUTPUT, scratch.path("r.img"));
    EXPECT_EQ(tolvane_repack(context.get(), repacking.get()), TOLVANE_FAILED);
    EXPECT_EQ(tolvane_last_cause(context.get()), TOLVANE_E_NOT_AN_IMAGE);
    EXPECT_EQ(std::string(tolvane_message(context.get())),
              image +
                  ": the MD5 digest does not match the trailer; --accept_mismatch reseals it "
                  "as it is");
    // The refusal must come without an output file, so that the repack below starts from a clean
    // place.
    EXPECT_FALSE(std::filesystem::exists(scratch.path("r.img")));
    ASSERT_EQ(tolvane_options_set_bool(repacking.get(), TOLVANE_OPT_ACCEPT_MISMATCH, 1),
              TOLVANE_OK);
    EXPECT_EQ(tolvane_repack(context.get(), repacking.get()), TOLVANE_OK)
        << tolvane_message(context.get());
    // Resealing takes the damaged bytes as they are and gives them a new digest. It does not bring
    // back the original content, so what matches afterwards is the digest over everything before
    // the new trailer.
    const Bytes resealed = read_file(scratch.path("r.img"));
    EXPECT_EQ(tolvane_last_digest(context.get()),
              md5sum_of(Bytes(resealed.begin(), resealed.end() - 32)));
}

// Fuller than Recorded, as it keeps the byte counts too. The defaulted comparison lets a whole
// vector of steps be checked at once, order and length included.
struct Step {
    tolvane_step step;
    std::string path;
    uint64_t done;
    uint64_t total;
    friend bool operator==(const Step&, const Step&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Step.
// Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const Step& step, std::ostream* out) {
    *out << "{" << step.step << " " << step.path << " " << step.done << "/" << step.total << "}";
}

// Here user_data must point to a vector of Step. This callback and record_event take different
// types behind the same void pointer, so each has to be registered with its own kind of recorder.
extern "C" void record_step(const tolvane_event* event, void* user_data) {
    static_cast<std::vector<Step>*>(user_data)->push_back(
        {event->step, event->path, event->done, event->total});
}

// One writing step for the loader and the OS image, whether they are copied from the file at
// once or from a stream in two copies.
TEST(CApi, RepackWritesTheImageInOneStepFromEverySource) {
    Scratch scratch;
    write_inputs(scratch);
    Context context;
    Options packing = pack_options(scratch);
    ASSERT_EQ(tolvane_pack(context.get(), packing.get()), TOLVANE_OK);
    const std::string image = scratch.path("update.img");
    SkippedCases skipped;
    for (const auto& [name, path] : image_sources(image, scratch.path("fifo"), skipped)) {
        // A pipe has no content of its own, so something has to write the image into it while
        // repack reads. The feeder must be started before the call, or the call would wait for a
        // writer that does not come.
        std::optional<FedPipe> feeding;
        if (name == "pipe") {
            feeding.emplace(path, read_file(image));
        }
        // A new vector for each source keeps the steps of one from running into the next. It is
        // registered again every time because the previous one went away with its iteration.
        std::vector<Step> steps;
        tolvane_set_event_callback(context.get(), record_step, &steps);
        const std::string out = scratch.path("r-" + name + ".img");
        Options repacking;
        repacking.set(TOLVANE_OPT_UPDATE_IMAGE, path).set(TOLVANE_OPT_OUTPUT, out);
        ASSERT_EQ(tolvane_repack(context.get(), repacking.get()), TOLVANE_OK)
            << name << ": " << tolvane_message(context.get());
        feeding.reset();
        // No release time or other change was asked for, so repack has to give back the image byte
        // for byte, the original time included.
        EXPECT_EQ(read_file(out), read_file(image)) << name;
        // The counts follow from the inputs: 100 + 300 = 400 payload bytes read from the source,
        // then 102 + 400 = 502 bytes digested from the output. The path changes with the work,
        // from the source while copying to the output while digesting, and the head has a step but
        // no byte count.
        const std::vector<Step> expected = {
            {TOLVANE_STEP_START, "", 0, 0},
            {TOLVANE_STEP_WRITING_HEAD, "", 0, 0},
            {TOLVANE_STEP_WRITING_FILE, path, 0, 400},
            {TOLVANE_STEP_PROGRESS, path, 400, 400},
            {TOLVANE_STEP_DIGESTING, out, 0, 502},
            {TOLVANE_STEP_PROGRESS, out, 502, 502},
            {TOLVANE_STEP_OK, out, 0, 0},
        };
        EXPECT_EQ(steps, expected) << name;
    }
    // The last vector registered has gone out of scope with the loop, so the context is made to
    // forget it.
    tolvane_set_event_callback(context.get(), nullptr, nullptr);
    END_WITH_SKIPPED_CASES(skipped);
}

// Shows which answer wins when several would fit. The four-byte input has no head fields, yet
// asking for one through the wrong getter still reports the type and not the absence.
TEST(CApi, GettersRefuseUnknownFieldsAndWrongTypesAndSayWhatIsAbsent) {
    Context context;
    Report report;
    const Bytes short_file = bytes_of("QVFW");
    // Content that is no proper image is not a failure of the call. It returns OK and the report
    // lists the problems.
    ASSERT_EQ(tolvane_inspect_head(context.get(), nullptr, short_file.data(), short_file.size(),
                                   short_file.size(), &report.handle),
              TOLVANE_OK);
    const tolvane_image* image = report.image();
    uint64_t u64 = 0;
    int64_t i64 = 0;
    const char* text = nullptr;
    int flag = 0;
    EXPECT_EQ(tolvane_image_get_u64(image, static_cast<tolvane_field>(999), &u64),
              TOLVANE_UNKNOWN_KEY);
    // The chip is a signed field and is missing here as well. The unsigned getter says WRONG_TYPE
    // while the signed one below says ABSENT, so the type is checked before the presence.
    EXPECT_EQ(tolvane_image_get_u64(image, TOLVANE_FIELD_CHIP, &u64), TOLVANE_WRONG_TYPE);
    EXPECT_EQ(tolvane_image_get_i64(image, TOLVANE_FIELD_FILE_SIZE, &i64), TOLVANE_WRONG_TYPE);
    EXPECT_EQ(tolvane_image_get_string(image, TOLVANE_FIELD_SOUND, &text), TOLVANE_WRONG_TYPE);
    EXPECT_EQ(tolvane_image_get_bool(image, TOLVANE_FIELD_TAG, &flag), TOLVANE_WRONG_TYPE);
    EXPECT_EQ(tolvane_image_get_u64(image, TOLVANE_FIELD_FILE_SIZE, nullptr),
              TOLVANE_INVALID_ARGUMENT);
    // Shorter than a head: no head fields at all.
    EXPECT_EQ(tolvane_image_get_string(image, TOLVANE_FIELD_TAG, &text), TOLVANE_ABSENT);
    EXPECT_EQ(tolvane_image_get_i64(image, TOLVANE_FIELD_CHIP, &i64), TOLVANE_ABSENT);
    EXPECT_EQ(u64_field(image, TOLVANE_FIELD_FILE_SIZE), 4u);
    EXPECT_EQ(bool_field(image, TOLVANE_FIELD_WELL_FORMED), 0);
    ASSERT_GE(tolvane_image_problem_count(image), 1u);
    // Valid problem indexes run from 0 to the count less one, and the count itself already gives
    // null.
    EXPECT_NE(std::string(tolvane_image_problem(image, 0)), "");
    EXPECT_EQ(tolvane_image_problem(image, tolvane_image_problem_count(image)), nullptr);
}

// Covers the setters alone, so no context is needed. The last two rows are settings that must be
// accepted, among them a null string, which takes an option back.
TEST(CApi, OptionsRefuseUnknownKeysAndWrongTypes) {
    Options options;
    const auto unknown = static_cast<tolvane_option>(999);
    struct Case {
        const char* name;
        tolvane_status got;
        tolvane_status expected;
    };
    // Duplicating descriptor 0 and closing the copy gives a number that was free a moment ago. The
    // table is built next, and nothing before its descriptor row may open a file, or the number
    // could be in use again.
    const int closed = [] {
        const int fd = ::dup(0);
        ::close(fd);
        return fd;
    }();
    // The setters run while this array is being initialised, from top to bottom on one options
    // object; the loop below just compares what they returned. Moving a row therefore changes the
    // order of the calls.
    const Case cases[] = {
        {"unknown string", tolvane_options_set_string(options.get(), unknown, "x"),
         TOLVANE_UNKNOWN_KEY},
        {"unknown bool", tolvane_options_set_bool(options.get(), unknown, 1), TOLVANE_UNKNOWN_KEY},
        {"unknown u64", tolvane_options_set_u64(options.get(), unknown, 1), TOLVANE_UNKNOWN_KEY},
        {"unknown fd", tolvane_options_set_fd(options.get(), unknown, 0), TOLVANE_UNKNOWN_KEY},
        {"bool as string", tolvane_options_set_string(options.get(), TOLVANE_OPT_SYNC, "1"),
         TOLVANE_WRONG_TYPE},
        {"string as bool", tolvane_options_set_bool(options.get(), TOLVANE_OPT_CHIP, 1),
         TOLVANE_WRONG_TYPE},
        {"u64 as bool", tolvane_options_set_bool(options.get(), TOLVANE_OPT_JOBS, 1),
         TOLVANE_WRONG_TYPE},
        {"bool as u64", tolvane_options_set_u64(options.get(), TOLVANE_OPT_FORCE, 1),
         TOLVANE_WRONG_TYPE},
        {"output as fd", tolvane_options_set_fd(options.get(), TOLVANE_OPT_OUTPUT, 0),
         TOLVANE_WRONG_TYPE},
        {"jobs past unsigned", tolvane_options_set_u64(options.get(), TOLVANE_OPT_JOBS, 1ull << 40),
         TOLVANE_INVALID_ARGUMENT},
        {"closed descriptor", tolvane_options_set_fd(options.get(), TOLVANE_OPT_LOADER, closed),
         TOLVANE_INVALID_ARGUMENT},
        {"no options", tolvane_options_set_bool(nullptr, TOLVANE_OPT_SYNC, 1),
         TOLVANE_INVALID_ARGUMENT},
        {"jobs", tolvane_options_set_u64(options.get(), TOLVANE_OPT_JOBS, 4), TOLVANE_OK},
        {"unset", tolvane_options_set_string(options.get(), TOLVANE_OPT_CHIP, nullptr), TOLVANE_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.name;
    }
}

// A refused access is the permission cause with its errno; the next call that succeeds on the
// same context clears both, so that a caller never reads an old failure's errno.
TEST(CApi, APermissionFailureHasItsCauseAndASuccessClearsIt) {
    Scratch scratch;
    write_inputs(scratch);
    std::string refused_output;
    // The way to provoke a refusal depends on who runs the test. Without write permission on the
    // directory an ordinary user cannot create a file in it, but root passes over the mode bits
    // and needs a file system that refuses by itself.
    if (::geteuid() != 0) {
        std::filesystem::create_directory(scratch.path("locked"));
        std::filesystem::permissions(
            scratch.path("locked"),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        refused_output = scratch.path("locked/update.img");
    } else if (::access("/sys/kernel", F_OK) == 0) {
        refused_output = "/sys/kernel/tolvane-test.img";  // sysfs refuses new files to root too
    } else {
        GTEST_SKIP() << "runs as root and has no /sys to refuse a new file";
    }
    Context context;
    Options refused = pack_options(scratch);
    refused.set(TOLVANE_OPT_OUTPUT, refused_output);
    ASSERT_EQ(tolvane_pack(context.get(), refused.get()), TOLVANE_FAILED);
    EXPECT_EQ(tolvane_last_cause(context.get()), TOLVANE_E_PERMISSION)
        << tolvane_message(context.get());
    EXPECT_STREQ(tolvane_cause_name(tolvane_last_cause(context.get())), "permission");
    EXPECT_EQ(tolvane_last_errno(context.get()), EACCES) << tolvane_message(context.get());
    // The options are built anew, so the output is back at its usual place, while the context is
    // kept on purpose: it still holds the cause and errno that this call has to clear.
    Options fine = pack_options(scratch);
    ASSERT_EQ(tolvane_pack(context.get(), fine.get()), TOLVANE_OK)
        << tolvane_message(context.get());
    EXPECT_EQ(tolvane_last_cause(context.get()), TOLVANE_E_NONE);
    EXPECT_EQ(tolvane_last_errno(context.get()), 0);
    EXPECT_STREQ(tolvane_message(context.get()), "");
    std::error_code ignored;  // no such directory when root ran it
    // Gives the owner full rights on the directory again now that the refusal has been seen.
    std::filesystem::permissions(scratch.path("locked"), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
}

// A table of calls that fail, each with the status, cause and errno it must leave. An errno of 0
// means that the library itself refused, and a value such as ENOENT that the system did.
TEST(CApi, FailuresComeWithTheirCauseAndSystemError) {
    Scratch scratch;
    write_inputs(scratch);
    scratch.write("wrong-tag.img", pattern(600, 4));
    Context context;
    // This path has to stay without a file for the whole test. Several rows use it as an input
    // that does not exist, which works because no pack in the table succeeds.
    const std::string image = scratch.path("update.img");
    struct Case {
        std::string name;
        // Calls are stored and run later in the loop, unlike in a table of results, because the
        // cause and errno live in the shared context and have to be read before the next call
        // replaces them.
        std::function<tolvane_status()> call;
        tolvane_status status;
        tolvane_cause cause;
        int error_number;
    };
    // Makes a packing call with one thing altered. The change is captured by value since the
    // parameter is gone when the call runs, and the options are built inside, so a change does not
    // leak into the next row.
    const auto packing = [&](std::function<void(Options&)> change) {
        return [&, change] {
            Options options = pack_options(scratch);
            change(options);
            return tolvane_pack(context.get(), options.get());
        };
    };
    // Both paths are copied into the closure. Some rows pass temporaries, and a captured reference
    // to one of those would be dangling by the time the loop runs the call.
    const auto unpacking = [&](const std::string& in, const std::string& out) {
        return [&, in, out] {
            Options options;
            options.set(TOLVANE_OPT_UPDATE_IMAGE, in).set(TOLVANE_OPT_OUTPUT, out);
            return tolvane_unpack(context.get(), options.get());
        };
    };
    Report report;
    const Case cases[] = {
        {"refused chip", packing([](Options& o) { o.set(TOLVANE_OPT_CHIP, "QV1"); }),
         TOLVANE_FAILED, TOLVANE_E_INVALID_ARGUMENT, 0},
        {"no loader", packing([&](Options& o) { o.set(TOLVANE_OPT_LOADER, image); }),
         TOLVANE_FAILED, TOLVANE_E_NOT_FOUND, ENOENT},
        {"output is an input",
         packing([&](Options& o) { o.set(TOLVANE_OPT_OUTPUT, scratch.path("os.img")); }),
         TOLVANE_FAILED, TOLVANE_E_SAME_FILE, 0},
        {"malformed time",
         packing([](Options& o) { o.set(TOLVANE_OPT_RELEASE_TIME, "yesterday"); }), TOLVANE_FAILED,
         TOLVANE_E_INVALID_ARGUMENT, 0},
        {"missing option", packing([](Options& o) {
             // A null string takes the chip out again, which leaves a required option missing.
             // That gives the status INVALID_ARGUMENT, where a chip with a refused name in the
             // first row gives FAILED.
             tolvane_options_set_string(o.get(), TOLVANE_OPT_CHIP, nullptr);
         }),
         TOLVANE_INVALID_ARGUMENT, TOLVANE_E_INVALID_ARGUMENT, 0},
        {"no options at all", [&] { return tolvane_pack(context.get(), nullptr); },
         TOLVANE_INVALID_ARGUMENT, TOLVANE_E_INVALID_ARGUMENT, 0},
        {"epoch past the year 9999", packing([](Options& o) {
             // 253402300799 is 9999-12-31T23:59:59 UTC, so this value is one second later and the
             // first that needs a five-digit year.
             tolvane_options_set_u64(o.get(), TOLVANE_OPT_RELEASE_EPOCH, 253402300800u);
         }),
         TOLVANE_FAILED, TOLVANE_E_INVALID_ARGUMENT, 0},
        {"both a time and an epoch", packing([](Options& o) {
             o.set(TOLVANE_OPT_RELEASE_TIME, "2024-05-06T07:08:09");
             // An epoch of 0 is a time like others, so it counts as given and clashes with the
             // release time. A check for a non-zero value would miss the conflict.
             tolvane_options_set_u64(o.get(), TOLVANE_OPT_RELEASE_EPOCH, 0);
         }),
         TOLVANE_INVALID_ARGUMENT, TOLVANE_E_INVALID_ARGUMENT, 0},
        {"pack_args of an image pack would not write",
         [&] {
             Options options;
             options.set(TOLVANE_OPT_UPDATE_IMAGE, scratch.path("wrong-tag.img"));
             return tolvane_pack_args(context.get(), options.get());
         },
         TOLVANE_FAILED, TOLVANE_E_NOT_AN_IMAGE, 0},
        {"pack_args of no image", [&] { return tolvane_pack_args(context.get(), nullptr); },
         TOLVANE_INVALID_ARGUMENT, TOLVANE_E_INVALID_ARGUMENT, 0},
        {"repack, malformed time",
         [&] {
             // The image named here does not exist, yet the cause is the malformed time and not a
             // missing file, so the time is checked before the image is opened.
             Options options;
             options.set(TOLVANE_OPT_UPDATE_IMAGE, image)
                 .set(TOLVANE_OPT_OUTPUT, scratch.path("again.img"))
                 .set(TOLVANE_OPT_RELEASE_TIME, "2030");
             return tolvane_repack(context.get(), options.get());
         },
         TOLVANE_FAILED, TOLVANE_E_INVALID_ARGUMENT, 0},
        {"no image", unpacking(image, scratch.dir().string()), TOLVANE_FAILED, TOLVANE_E_NOT_FOUND,
         ENOENT},
        {"not an image", unpacking(scratch.path("wrong-tag.img"), scratch.dir().string()),
         TOLVANE_FAILED, TOLVANE_E_NOT_AN_IMAGE, 0},
        {"output not a directory", unpacking(scratch.path("os.img"), scratch.path("loader.bin")),
         TOLVANE_FAILED, TOLVANE_E_NOT_A_DIRECTORY, ENOTDIR},
        {"info of nothing",
         [&] {
             Options options;
             options.set(TOLVANE_OPT_UPDATE_IMAGE, image);
             return tolvane_info(context.get(), options.get(), &report.handle);
         },
         TOLVANE_FAILED, TOLVANE_E_NOT_FOUND, ENOENT},
        {"info of a directory",
         [&] {
             Options options;
             options.set(TOLVANE_OPT_UPDATE_IMAGE, scratch.dir().string());
             return tolvane_info(context.get(), options.get(), &report.handle);
         },
         TOLVANE_FAILED, TOLVANE_E_INVALID_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.status) << c.name;
        EXPECT_EQ(tolvane_last_cause(context.get()), c.cause)
            << c.name << ": " << tolvane_message(context.get());
        EXPECT_EQ(tolvane_last_errno(context.get()), c.error_number) << c.name;
        EXPECT_STRNE(tolvane_message(context.get()), "") << c.name;
    }
    // The failing info calls all had this handle to fill, and none of them may have left a report
    // in it.
    EXPECT_EQ(report.handle, nullptr);
    // Just the three inputs are left, so the failed calls leave neither a partial output nor a
    // temporary file in the directory.
    EXPECT_EQ(scratch.entries(),
              (std::vector<std::string>{"loader.bin", "os.img", "wrong-tag.img"}));
    // Without a context there is nowhere to store a message, so the status is the whole result and
    // the message function answers a null context with a fixed text.
    EXPECT_EQ(tolvane_unpack(nullptr, nullptr), TOLVANE_INVALID_ARGUMENT);
    EXPECT_STREQ(tolvane_message(nullptr), "no context");
    EXPECT_STREQ(tolvane_cause_name(TOLVANE_E_NO_ROOM), "no_room");
}

// What the command line gives for info --pack_args, for info --json of a file it cannot read and
// for a packing time from SOURCE_DATE_EPOCH, a C program gets too.
TEST(CApi, PackArgsUnreadableReportsAndAnEpochAreWhatTheCommandLineGives) {
    Scratch scratch;
    write_inputs(scratch);
    Context context;
    Options options = pack_options(scratch);
    // 1700000000 seconds after the start of 1970 is 2023-11-14T22:13:20 UTC, the text expected
    // from the report and again in the pack arguments.
    ASSERT_EQ(tolvane_options_set_u64(options.get(), TOLVANE_OPT_RELEASE_EPOCH, 1700000000u),
              TOLVANE_OK);
    ASSERT_EQ(tolvane_pack(context.get(), options.get()), TOLVANE_OK)
        << tolvane_message(context.get());
    const std::string image = scratch.path("update.img");
    Options reading;
    reading.set(TOLVANE_OPT_UPDATE_IMAGE, image);
    Report report;
    ASSERT_EQ(tolvane_info(context.get(), reading.get(), &report.handle), TOLVANE_OK);
    EXPECT_EQ(string_field(report.image(), TOLVANE_FIELD_RELEASE_TIME), "2023-11-14T22:13:20");

    ASSERT_EQ(tolvane_pack_args(context.get(), reading.get()), TOLVANE_OK)
        << tolvane_message(context.get());
    // The arguments are joined with one on each line, the form in which the tool prints them, so
    // the comparison also covers their order.
    std::string words;
    for (size_t i = 0; i < tolvane_last_pack_arg_count(context.get()); ++i) {
        words += std::string(tolvane_last_pack_arg(context.get(), i)) + "\n";
    }
    EXPECT_EQ(tolvane_last_pack_arg(context.get(), tolvane_last_pack_arg_count(context.get())),
              nullptr);
    EXPECT_EQ(words, run_tool({"info", "--update_image", image, "--pack_args"}).out);
    // Looking for the option and its value together shows that they are two neighbouring arguments
    // and not one joined word.
    EXPECT_NE(words.find("--release_time\n2023-11-14T22:13:20\n"), std::string::npos) << words;

    // One path does not exist and the other is a directory, two different reasons for being
    // unreadable. With REPORT_UNREADABLE both give a report that is not sound, where the same call
    // without it returns FAILED.
    for (const std::string& unreadable : {scratch.path("missing.img"), scratch.dir().string()}) {
        Options missing;
        missing.set(TOLVANE_OPT_UPDATE_IMAGE, unreadable);
        ASSERT_EQ(tolvane_options_set_bool(missing.get(), TOLVANE_OPT_REPORT_UNREADABLE, 1),
                  TOLVANE_OK);
        Report as_report;
        ASSERT_EQ(tolvane_info(context.get(), missing.get(), &as_report.handle), TOLVANE_OK)
            << unreadable << ": " << tolvane_message(context.get());
        EXPECT_EQ(tolvane_report_sound(as_report.handle), 0) << unreadable;
        EXPECT_NE(string_field(as_report.image(), TOLVANE_FIELD_UNREADABLE), "") << unreadable;
        EXPECT_EQ(std::string(tolvane_report_json(as_report.handle)) + "\n",
                  run_tool({"info", "--update_image", unreadable, "--json"}).out);
    }
}

// A C program that owns its process installs the cleanup: the handlers that remove the
// temporaries the process has (the command line's, which kill_sweep_test interrupts at every
// step) take the signals that end a process, and the process still ends by the signal.
TEST(CApi, TheInterruptCleanupTakesTheSignalsAndEndsByThem) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        // The signal is meant to kill the process that raises it, so each one is tried in a child
        // of its own and the parent looks at how that child ended.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // As a program starts in the foreground (a shell's background job ignores SIGINT,
            // and the cleanup leaves a signal ignored on purpose alone).
            ::signal(signal_number, SIG_DFL);
            tolvane_install_interrupt_cleanup();
            // A null new action makes sigaction read the current one without changing it, so the
            // check leaves the handler in place.
            struct sigaction installed {};
            ::sigaction(signal_number, nullptr, &installed);
            // The child tells its two ways of failing apart by exit code: 3 if no handler was
            // installed, 4 if it outlived the signal. It leaves through _exit, so it does not run
            // the exit handlers or flush the output buffers it shares with the test program. On
            // Linux the status printed below would be 768 or 1024, the code times 256.
            if (installed.sa_handler == SIG_DFL) {
                ::_exit(3);
            }
            ::raise(signal_number);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Ending by the signal itself is what a shell or a parent process looks for. A handler
        // that cleaned up and then exited with some code would not pass.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
            << signal_number << ": status " << status;
    }
}

// Passes the loader to pack and the image to info as open descriptors. The test closes each itself
// once the call is over, and reads the report after the image's descriptor is gone.
TEST(CApi, AnInputMayBeAnOpenDescriptor) {
    Scratch scratch;
    write_inputs(scratch);
    const int loader = ::open(scratch.path("loader.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(loader, 0);
    ASSERT_EQ(::lseek(loader, 10, SEEK_SET), 10);  // read from its start all the same
    Context context;
    Options options = pack_options(scratch);
    // The options already hold a path for the loader, so this sets the same key in its other form.
    ASSERT_EQ(tolvane_options_set_fd(options.get(), TOLVANE_OPT_LOADER, loader), TOLVANE_OK);
    ASSERT_EQ(tolvane_pack(context.get(), options.get()), TOLVANE_OK)
        << tolvane_message(context.get());
    ::close(loader);

    const int image = ::open(scratch.path("update.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(image, 0);
    Options inspecting;
    ASSERT_EQ(tolvane_options_set_fd(inspecting.get(), TOLVANE_OPT_UPDATE_IMAGE, image),
              TOLVANE_OK);
    Report report;
    ASSERT_EQ(tolvane_info(context.get(), inspecting.get(), &report.handle), TOLVANE_OK)
        << tolvane_message(context.get());
    ::close(image);
    // Shows that the position did not matter: reading on from offset 10 would have left 90 bytes,
    // not 100.
    EXPECT_EQ(u64_field(report.image(), TOLVANE_FIELD_LOADER_SIZE), 100u);
    EXPECT_EQ(tolvane_image_md5(report.image()), TOLVANE_DIGEST_OK);
}

// One path that cannot be read does not make verify fail. The call returns OK, the bad file gets
// an entry of its own that says why, and the report as a whole is not sound.
TEST(CApi, VerifyGivesOneImagePerPath) {
    Scratch scratch;
    write_inputs(scratch);
    Context context;
    ASSERT_EQ(tolvane_pack(context.get(), pack_options(scratch).get()), TOLVANE_OK);
    const std::string good = scratch.path("update.img");
    const std::string none = scratch.path("none");
    // The array borrows the characters of the two strings, which is why they are named variables
    // that outlive the call and not temporaries.
    const char* images[] = {good.c_str(), none.c_str()};
    Options options;
    // With two jobs the files may be checked side by side, and the entries still have to come in
    // the order of the paths, as the indexes below expect.
    ASSERT_EQ(tolvane_options_set_u64(options.get(), TOLVANE_OPT_JOBS, 2), TOLVANE_OK);
    Report report;
    ASSERT_EQ(tolvane_verify(context.get(), options.get(), images, 2, &report.handle), TOLVANE_OK);
    ASSERT_EQ(tolvane_report_count(report.handle), 2u);
    EXPECT_EQ(tolvane_report_sound(report.handle), 0);
    EXPECT_EQ(bool_field(report.image(0), TOLVANE_FIELD_SOUND), 1);
    EXPECT_EQ(bool_field(report.image(1), TOLVANE_FIELD_SOUND), 0);
    EXPECT_EQ(string_field(report.image(1), TOLVANE_FIELD_FILE), none);
    EXPECT_EQ(string_field(report.image(1), TOLVANE_FIELD_UNREADABLE),
              "cannot read: No such file or directory");
    // The readable image has no such text at all: the getter says ABSENT and does not hand out an
    // empty string.
    const char* unreadable = nullptr;
    EXPECT_EQ(tolvane_image_get_string(report.image(0), TOLVANE_FIELD_UNREADABLE, &unreadable),
              TOLVANE_ABSENT);
    // Verify gives a JSON array with one element for each path, where info of one image gives a
    // plain object.
    EXPECT_EQ(nlohmann::json::parse(tolvane_report_json(report.handle)).size(), 2u);
}

TEST(CApi, InspectsAHeadInMemory) {
    const Bytes image = image_bytes(ImageParts{});
    Context context;
    Report report;
    // Hands over the 102 bytes of the head and states the size of the whole file separately. The
    // size is given as one byte too many, so what is left for the trailer comes to 33, which is
    // none of the lengths allowed.
    ASSERT_EQ(tolvane_inspect_head(context.get(), nullptr, image.data(), 102, image.size() + 1,
                                   &report.handle),
              TOLVANE_OK);
    const auto json = nlohmann::json::parse(tolvane_report_json(report.handle));
    EXPECT_EQ(json["problems"],
              nlohmann::json::array({"the trailer length is 33, not 32, 160 or 288"}));
    // The bytes after the head were not supplied, so the digest can be neither right nor wrong and
    // is reported as unchecked.
    EXPECT_EQ(tolvane_image_md5(report.image()), TOLVANE_DIGEST_UNCHECKED);
    EXPECT_EQ(tolvane_report_sound(report.handle), 0);
    // Null data is refused when a length other than zero goes with it.
    EXPECT_EQ(tolvane_inspect_head(context.get(), nullptr, nullptr, 5, 5, &report.handle),
              TOLVANE_INVALID_ARGUMENT);
}

TEST(CApi, CancelFromTheCallbackLeavesNothingAndIsUsedUp) {
    Scratch scratch;
    write_inputs(scratch);
    // Replaces the 300-byte OS image from write_inputs with one made for 3 MiB.
    scratch.write("os.img", android_package(3 * 1024 * 1024, 1));
    Context context;
    // The context has to exist first, because the recorder takes its handle in order to cancel it
    // from within the callback.
    Recorded recorded{{}, context.get()};
    tolvane_set_event_callback(context.get(), record_event, &recorded);
    const Options options = pack_options(scratch);
    EXPECT_EQ(tolvane_pack(context.get(), options.get()), TOLVANE_CANCELLED);
    EXPECT_EQ(tolvane_last_cause(context.get()), TOLVANE_E_CANCELLED);
    // Both inputs are still there, and neither an output nor a temporary file has joined them.
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img"}));

    // The callback stays registered but stops cancelling. The pack after this goes through on the
    // same context, which shows that the earlier request did not outlast the call it ended.
    recorded.cancel_on_progress = nullptr;
    EXPECT_EQ(tolvane_pack(context.get(), options.get()), TOLVANE_OK)
        << tolvane_message(context.get());
}

// A request made between calls is used up by whichever call returns next, whatever it is, and
// never reaches a later one.
TEST(CApi, ACancelRequestIsUsedUpByAnyCallThatReturns) {
    Scratch scratch;
    write_inputs(scratch);
    const Bytes head = image_bytes(ImageParts{});
    // The calls end in different places, one in success and the others on bad arguments before
    // there is work to do. An early return that forgot to clear the request would show up in the
    // pack that follows.
    const struct {
        const char* name;
        std::function<tolvane_status(tolvane_context*)> call;
        tolvane_status status;
    } first_calls[] = {
        {"inspect_head",
         [&](tolvane_context* c) {
             Report report;
             return tolvane_inspect_head(c, nullptr, head.data(), head.size(), head.size(),
                                         &report.handle);
         },
         TOLVANE_OK},
        {"pack without options", [](tolvane_context* c) { return tolvane_pack(c, nullptr); },
         TOLVANE_INVALID_ARGUMENT},
        {"info without a place for the report",
         [&](tolvane_context* c) {
             Options options;
             options.set(TOLVANE_OPT_UPDATE_IMAGE, scratch.path("loader.bin"));
             return tolvane_info(c, options.get(), nullptr);
         },
         TOLVANE_INVALID_ARGUMENT},
        {"verify of a null path",
         [](tolvane_context* c) {
             const char* images[] = {nullptr};
             Report report;
             return tolvane_verify(c, nullptr, images, 1, &report.handle);
         },
         TOLVANE_INVALID_ARGUMENT},
    };
    for (const auto& first : first_calls) {
        Context context;
        // The context is new for each row, and the request is made while no call is running on it.
        tolvane_cancel(context.get());
        // The first call gives its own status and not CANCELLED; the request is used up without
        // being reported.
        EXPECT_EQ(first.call(context.get()), first.status) << first.name;
        EXPECT_EQ(tolvane_pack(context.get(), pack_options(scratch).get()), TOLVANE_OK)
            << first.name << ": " << tolvane_message(context.get());
    }
}

// tolvane_cancel from another thread ends a call waiting on a named pipe: for its writer, or
// for the rest of an image after the head.
TEST(CApi, CancelEndsACallWaitingOnANamedPipe) {
    const Bytes image = image_bytes(ImageParts{});
    const std::vector<std::uint8_t> head(image.begin(), image.begin() + 102);
    // Two points to be stuck at, for both info and unpack, which makes four runs. An empty vector
    // stands for a pipe without a writer, the other for one that delivers the 102 bytes of the
    // head and then stays silent.
    for (const auto& first : {std::vector<std::uint8_t>{}, head}) {
        for (const bool unpacking : {false, true}) {
            SCOPED_TRACE(std::string(first.empty() ? "no writer" : "the head, then nothing") +
                         (unpacking ? ", unpack" : ", info"));
            Scratch scratch;
            std::filesystem::create_directory(scratch.path("out"));
            StalledPipe pipe(scratch.path("image.fifo"), first);
            Context context;
            Options options;
            options.set(TOLVANE_OPT_UPDATE_IMAGE, scratch.path("image.fifo"));
            Report report;
            // The first function asks for the cancel and the second is the call that waits. They
            // share the context, which is how the request finds the call.
            const tolvane_status status = pipe.run_cancelled(
                [&] { tolvane_cancel(context.get()); },
                [&] {
                    if (unpacking) {
                        options.set(TOLVANE_OPT_OUTPUT, scratch.path("out"));
                        return tolvane_unpack(context.get(), options.get());
                    }
                    return tolvane_info(context.get(), options.get(), &report.handle);
                });
            EXPECT_EQ(status, TOLVANE_CANCELLED) << tolvane_message(context.get());
            EXPECT_EQ(tolvane_last_cause(context.get()), TOLVANE_E_CANCELLED);
            EXPECT_EQ(report.handle, nullptr);
            // Unpack was stopped after the head at the latest, so no piece may have been started
            // in the output directory.
            EXPECT_TRUE(std::filesystem::is_empty(scratch.path("out")));
        }
    }
}

// Compares the version in three places: the macros this test was compiled with, the library it
// runs against and what the C caller gives. Raising the version means changing the literals here
// too, where 1.2 goes with the number 10200.
TEST(CApi, VersionMacrosMatchTheLibrary) {
    EXPECT_STREQ(tolvane_version(), "1.2");
    EXPECT_EQ(std::to_string(TOLVANE_VERSION_MAJOR) + "." + std::to_string(TOLVANE_VERSION_MINOR),
              tolvane_version());
    EXPECT_EQ(tolvane_version_number(), TOLVANE_VERSION_NUMBER);
    EXPECT_EQ(TOLVANE_VERSION_NUMBER, 10200);
    EXPECT_STREQ(c_caller_version(), "1.2");
    EXPECT_EQ(c_caller_version_number(), TOLVANE_VERSION_NUMBER);
}

// A compressed image is decoded as it is checked: a cancel on the first progress stops the
// check there, and no report comes back.
TEST(CApi, CancellingInfoOfACompressedImageGivesNoReport) {
    // The shell's command -v succeeds just when the program can be found, so the test is skipped
    // and not failed on a machine without zstd.
    if (std::system("command -v zstd >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "zstd is not installed";
    }
    Scratch scratch;
    write_inputs(scratch);
    scratch.write("os.img", android_package(3 * 1024 * 1024, 1));
    Context context;
    ASSERT_EQ(tolvane_pack(context.get(), pack_options(scratch).get()), TOLVANE_OK);
    // With --rm zstd deletes the plain image once update.img.zst is written, so the compressed
    // file is the one left for info to read.
    ASSERT_EQ(run_shell("zstd -q --rm update.img", scratch.dir().string()).status, 0);
    Recorded recorded{{}, context.get()};
    // Registered after the pack on purpose: this recorder cancels on progress, so an earlier
    // registration would have stopped the pack and left no image to compress.
    tolvane_set_event_callback(context.get(), record_event, &recorded);
    Options inspecting;
    inspecting.set(TOLVANE_OPT_UPDATE_IMAGE, scratch.path("update.img.zst"));
    Report report;
    EXPECT_EQ(tolvane_info(context.get(), inspecting.get(), &report.handle), TOLVANE_CANCELLED);
    EXPECT_EQ(report.handle, nullptr);
    EXPECT_STREQ(tolvane_message(context.get()), "cancelled");
}

}  // namespace
}  // namespace tolvane::test
