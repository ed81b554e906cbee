// SPDX-License-Identifier: MIT
// libtolvane's C++ calls: their results and events on the main paths, every refusal as a value,
// cancelling, and that the library prints nothing and reads no environment variable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/images.hpp"
#include "support/run_tool.hpp"
#include "support/stalled_pipe.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane::test {
namespace {

// Calls the library in this process on files in a scratch directory, and checks three things: the
// value or Failure returned, the events sent while the call runs, and the files left afterwards.
// Recorder turns events into a list of Seen that a test compares with the one it expects. The
// cancelling tests ask through an atomic flag or a stop token, before the call, from inside its
// event sink or from another thread. Several tests hold a result against what the command-line
// tool prints for the same file. Some change state of the whole process, such as standard output
// or the environment, and undo it before their assertions can leave the test.
struct Seen {
    Step step;
    // Its own copy of the event's path, so the record can be read after the call has returned.
    std::string path;
    std::uint64_t done;
    std::uint64_t total;
    // Compares all four fields, which lets a test check a whole run of events with one EXPECT_EQ.
    friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Seen. With it a
// failed comparison shows step, path and counts instead of raw bytes.
void PrintTo(const Seen& seen, std::ostream* out) {
    *out << "{" << static_cast<int>(seen.step) << " " << seen.path << " " << seen.done << "/"
         << seen.total << "}";
}

// Records every event, and checks that they all name the expected command.
struct Recorder {
    Command command;
    // The default lets a test write Recorder{Command::pack} and start with an empty list.
    std::vector<Seen> seen = {};
    // The returned function holds a pointer to this recorder, so the recorder must stay in place
    // until the call is over. It adds to seen without a lock, so events have to arrive one at a
    // time, also from a verify with several jobs.
    EventSink sink() {
        return [this](const Event& event) {
            EXPECT_EQ(event.command, command);
            seen.push_back({event.step, std::string(event.path), event.done, event.total});
        };
    }
};

// Six different values, so two fields swapped in the head would show. Being fixed, it also makes
// two packs of the same inputs give the same bytes.
const ReleaseTime FIXED_TIME{2024, 5, 6, 7, 8, 9};

// verify --json's line for a report: the JSON object on one line.
std::string report_line(const ImageInfo& info) {
    // The ordered type keeps the keys in the order info_json wrote them; the plain json type would
    // sort them, and the text could differ from the command line's. dump() without an indent puts
    // it all on one line.
    return nlohmann::ordered_json::parse(info_json(info)).dump() + "\n";
}

// Writes both inputs and returns options that pack accepts as they stand; nothing exists at the
// output yet. The image comes to 102 + 100 + 300 + 32 = 534 bytes, the number many tests expect.
// The version 0x0A0B0C0D has four different bytes, so a wrong byte order shows. A test that needs
// another input writes over the file after this call, and a second call puts the same inputs back.
PackOptions pack_options_in(const Scratch& scratch) {
    scratch.write("loader.bin", pattern(100, 2));
    scratch.write("os.img", android_package(300, 0x0A0B0C0D));
    return {.chip = {"QV86"},
            .loader = scratch.path("loader.bin"),
            .os_image = scratch.path("os.img"),
            .output = scratch.path("update.img"),
            .release_time = FIXED_TIME};
}

TEST(Library, PackReportsEachStepAndReturnsTheImage) {
    Scratch scratch;
    const PackOptions options = pack_options_in(scratch);
    Recorder recorder{Command::pack};
    // Captures what the call writes to the process's standard output and error. Both captures end
    // before the ASSERT below, so that its own message is not swallowed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto packed = pack(options, recorder.sink());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(packed) << packed.error().line;

    const Bytes image = read_file(options.output);
    EXPECT_EQ(packed->output, options.output);
    EXPECT_EQ(packed->image_size, 534u);
    EXPECT_EQ(image.size(), 534u);
    // The digest covers everything before the trailer: 102 + 100 + 300 = 502 bytes. The trailer is
    // that digest as 32 characters of text, not as 16 raw bytes.
    EXPECT_EQ(packed->md5, md5sum_of(Bytes(image.begin(), image.begin() + 502)));
    EXPECT_EQ(text_of(Bytes(image.begin() + 502, image.end())), packed->md5);
    // Both inputs are under a MiB, so each has a single progress event, at its end. Start and
    // writing_head name no file, and the digest step counts the 502 bytes it reads back from the
    // output.
    const std::vector<Seen> expected = {
        {Step::start, "", 0, 0},
        {Step::writing_head, "", 0, 0},
        {Step::writing_file, options.loader, 0, 100},
        {Step::progress, options.loader, 100, 100},
        {Step::writing_file, options.os_image, 0, 300},
        {Step::progress, options.os_image, 300, 300},
        {Step::digesting, options.output, 0, 502},
        {Step::progress, options.output, 502, 502},
        {Step::ok, options.output, 0, 0},
    };
    EXPECT_EQ(recorder.seen, expected);
}

TEST(Library, ProgressComesOnceAMebibyteAndAtTheEnd) {
    Scratch scratch;
    PackOptions options = pack_options_in(scratch);
    // 3145733 bytes: a report at each of the three full MiB and one for the last 5 bytes makes
    // four. The check below allows five.
    const std::uint64_t size = 3 * 1024 * 1024 + 5;
    scratch.write("os.img", android_package(size, 1));
    Recorder recorder{Command::pack};
    ASSERT_TRUE(pack(options, recorder.sink()));
    std::vector<std::uint64_t> done;
    for (const Seen& seen : recorder.seen) {
        // The loader and the digest send progress too, so only events with the OS image's path are
        // counted.
        if (seen.step == Step::progress && seen.path == options.os_image) {
            EXPECT_EQ(seen.total, size);
            done.push_back(seen.done);
        }
    }
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back(), size);
    EXPECT_LE(done.size(), 5u);
    // Also accepts the same count twice in a row; what it rules out is a count that goes back.
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
}

TEST(Library, UnpackWritesThePiecesAndNamesThem) {
    Scratch scratch;
    // The default parts are a loader of 100 bytes, an OS image of 300 and a trailer of 32. That
    // trailer is not the digest of the image, so this also shows that unpack writes the trailer as
    // it stands and does not refuse over it.
    const ImageParts parts;
    const std::string image = scratch.write("update.img", image_bytes(parts));
    // unpack does not create its output directory; a missing one is a refusal.
    std::filesystem::create_directory(scratch.path("out"));
    Recorder recorder{Command::unpack};
    const auto unpacked =
        unpack({.update_image = image, .output = scratch.path("out")}, recorder.sink());
    ASSERT_TRUE(unpacked) << unpacked.error().line;
    const std::string out = scratch.path("out") + "/";
    EXPECT_EQ(unpacked->loader, out + "boot.bin");
    EXPECT_EQ(unpacked->os_image, out + "firmware.img");
    EXPECT_EQ(unpacked->trailer, out + "md5.bin");
    EXPECT_EQ(read_file(unpacked->loader), parts.loader);
    EXPECT_EQ(read_file(unpacked->os_image), parts.os_image);
    EXPECT_EQ(read_file(unpacked->trailer), parts.trailer);
    // The pieces come in the order they lie in the image. The closing event names the image that
    // was read, not the directory written to.
    const std::vector<Seen> expected = {
        {Step::start, "", 0, 0},
        {Step::writing_file, out + "boot.bin", 0, 100},
        {Step::progress, out + "boot.bin", 100, 100},
        {Step::writing_file, out + "firmware.img", 0, 300},
        {Step::progress, out + "firmware.img", 300, 300},
        {Step::writing_file, out + "md5.bin", 0, 32},
        {Step::progress, out + "md5.bin", 32, 32},
        {Step::ok, image, 0, 0},
    };
    EXPECT_EQ(recorder.seen, expected);
}

TEST(Library, RepackAndExtractReturnTheirFilesAndRefuseAsValues) {
    Scratch scratch;
    const auto packed = pack(pack_options_in(scratch));
    ASSERT_TRUE(packed) << packed.error().line;
    const std::string image = packed->output;
    const ReleaseTime later{2030, 1, 2, 3, 4, 5};
    Recorder recorder{Command::repack};
    // Input and output are the same path: repack may replace the image it reads, where pack
    // refuses to write over an input.
    const auto repacked = repack(
        {.update_image = image, .output = image, .release_time = later, .non_android_os = true},
        recorder.sink());
    ASSERT_TRUE(repacked) << repacked.error().line;
    EXPECT_EQ(repacked->output, image);
    EXPECT_EQ(repacked->image_size, packed->image_size);
    // The reference is a fresh pack of the same inputs with the same two changes. Equal bytes mean
    // repack changed the head, and the digest that covers it, just as pack would have.
    PackOptions again = pack_options_in(scratch);
    again.output = scratch.path("again.img");
    again.release_time = later;
    again.non_android_os = true;
    const auto repacked_by_pack = pack(again);
    ASSERT_TRUE(repacked_by_pack);
    EXPECT_EQ(read_file(image), read_file(again.output));
    EXPECT_EQ(repacked->md5, repacked_by_pack->md5);
    EXPECT_EQ(recorder.seen.front().step, Step::start);
    EXPECT_EQ(recorder.seen.back(), (Seen{Step::ok, image, 0, 0}));

    const auto extracted = extract(
        {.update_image = image, .piece = ImagePiece::os_image, .output = scratch.path("os2.img")});
    ASSERT_TRUE(extracted) << extracted.error().line;
    EXPECT_EQ(extracted->size, 300u);
    EXPECT_EQ(read_file(extracted->output), read_file(scratch.path("os.img")));

    // This chip expects another kind of OS image than the one in the file, so changing only the
    // chip has to fail. Only the start of the message is fixed here.
    const auto refused = repack(
        {.update_image = image, .output = scratch.path("flax.img"), .chip = std::string("QVFLAX")});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().line.starts_with("get version failed\nQVFLAX expects"))
        << refused.error().line;
    // 50 bytes cannot hold the 102-byte head. extract answers with the line for a wrong tag, while
    // repack has a message of its own for a short file.
    const std::string short_image = scratch.write("short.img", pattern(50));
    const auto cut = extract(
        {.update_image = short_image, .piece = ImagePiece::loader, .output = scratch.path("x")});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().line, "tag is wrong in the " + short_image);
    EXPECT_FALSE(std::filesystem::exists(scratch.path("x")));
}

// The steps of a repack of image to out from path: one writing step for the loader and the OS
// image, whose progress runs on to their whole size once a MiB, then the digest. Whether the
// source is read in place in one copy or as a stream in two.
void expect_one_writing_step(const std::vector<Seen>& seen, const std::string& path,
                             const std::string& out, std::uint64_t body, const std::string& what) {
    // The events are split in two: steps must match exactly, while progress depends on how the
    // source is read and is only held to rules.
    std::vector<Seen> steps;
    std::vector<std::uint64_t> written;
    for (const Seen& event : seen) {
        if (event.step != Step::progress) {
            steps.push_back(event);
        } else if (event.path == path) {
            // The total is that of loader and OS image together, so a count kept for each piece
            // fails here.
            EXPECT_EQ(event.total, body) << what;
            written.push_back(event.done);
        } else {
            // Progress that does not name the source can only belong to the digest, which reads
            // the output.
            EXPECT_EQ(event.path, out) << what;
        }
    }
    // There is one writing_file event for both pieces, and it names the source image. The digest's
    // total adds the head to the body but leaves out the trailer.
    const std::vector<Seen> expected = {
        {Step::start, "", 0, 0},
        {Step::writing_head, "", 0, 0},
        {Step::writing_file, path, 0, body},
        {Step::digesting, out, 0, HEAD_SIZE + body},
        {Step::ok, out, 0, 0},
    };
    EXPECT_EQ(steps, expected) << what;
    // Checked first because back() needs at least one element.
    ASSERT_FALSE(written.empty()) << what;
    EXPECT_EQ(written.back(), body) << what;
    for (std::size_t i = 1; i < written.size(); ++i) {
        // A report must lie at least 1 MiB after the one before, unless it is the last. The MiB is
        // added to the earlier count instead of subtracting the two, since an unsigned difference
        // would wrap to a huge number and pass if the count ever went back.
        EXPECT_TRUE(written[i] >= written[i - 1] + 1024 * 1024 || written[i] == body)
            << what << ": " << written[i - 1] << " then " << written[i];
    }
}

TEST(Library, RepackWritesTheImageInOneStepFromEverySource) {
    Scratch scratch;
    // Neither size is a multiple of a MiB, so a count that paused between the pieces would show.
    // The loader ends at 1228803, only 180227 bytes after the first MiB, and a report there would
    // break the spacing rule. The body is 1228803 + 1536005 = 2764808 bytes.
    const std::uint64_t loader_size = 1200 * 1024 + 3;
    const std::uint64_t os_size = 1500 * 1024 + 5;
    const PackOptions packing = {.chip = {"QV86"},
                                 .loader = scratch.write("loader.bin", pattern(loader_size, 2)),
                                 .os_image = scratch.write("os.img", android_package(os_size, 1)),
                                 .output = scratch.path("update.img"),
                                 .release_time = FIXED_TIME};
    ASSERT_TRUE(pack(packing));
    const std::string image = packing.output;
    // Collects the kinds of source that could not be set up here, so that the end of the test can
    // report them as skipped while the others still count.
    SkippedCases skipped;
    for (const auto& [name, path] : image_sources(image, scratch.path("fifo"), skipped)) {
        // Only the pipe needs someone to feed it. The feeder must be at work before repack opens
        // the path, or the call would wait for a writer.
        std::optional<FedPipe> feeding;
        if (name == "pipe") {
            feeding.emplace(path, read_file(image));
        }
        Recorder recorder{Command::repack};
        const std::string out = scratch.path("r-" + name + ".img");
        const auto repacked = repack({.update_image = path, .output = out}, recorder.sink());
        // Ends the feeding as soon as the call is back, before an ASSERT can leave the test.
        feeding.reset();
        ASSERT_TRUE(repacked) << name << ": " << repacked.error().line;
        // Nothing was asked to change, so the result must equal the source byte for byte. It is
        // compared with the image file and not with path, since a pipe's bytes are gone once read.
        EXPECT_EQ(read_file(out), read_file(image)) << name;
        expect_one_writing_step(recorder.seen, path, out, loader_size + os_size, name);
    }
    END_WITH_SKIPPED_CASES(skipped);
}

// The failure of a call, or nothing when it succeeded.
template <class Result>
std::optional<Failure> failure_of(const std::expected<Result, Failure>& result) {
    // Copies the error out, so it outlives the temporary result it came from, and gives calls with
    // different result types one return type.
    return result ? std::nullopt : std::optional<Failure>(result.error());
}

// Standard output onto an input, as `>> os.img` puts it (and `< u.img >> u.img` for an image
// read from standard input), with the output "-": refused before a byte is written, by pack in
// the words repack and extract use.
TEST(Library, StandardOutputOntoAnInputIsRefusedBeforeWriting) {
    Scratch scratch;
    PackOptions packing = pack_options_in(scratch);
    // The first pack goes to a real file, because the repack and extract cases need an image. Only
    // then does the output become "-"; the lambdas below hold packing by reference and see the
    // change.
    ASSERT_TRUE(pack(packing));
    const std::string image = packing.output;
    packing.output = "-";
    struct Case {
        // The file that standard output is appended to during the call; it is also the input the
        // refusal must name.
        std::string onto;
        // Kept as a function because it may run only once the descriptors have been switched.
        std::function<std::optional<Failure>()> call;
        std::string line;
        std::string in = {};  // standard input's file, if any
    };
    // An image that arrives on standard input has no path to show, so the message says where it
    // was read from.
    const std::string from_input =
        "refusing to write -: it is the update image read from "
        "standard input";
    // pack is tried with each of its two inputs, repack and extract with an image given by path
    // and one given as "-". In every case descriptor 1 is open on the very file being read.
    const Case cases[] = {
        {packing.loader, [&] { return failure_of(pack(packing)); },
         "refusing to write -: it is the loader " + packing.loader},
        {packing.os_image, [&] { return failure_of(pack(packing)); },
         "refusing to write -: it is the OS image " + packing.os_image},
        {image, [&] { return failure_of(repack({.update_image = image, .output = "-"})); },
         "refusing to write -: it is the update image " + image},
        {image,
         [&] {
             return failure_of(
                 extract({.update_image = image, .piece = ImagePiece::trailer, .output = "-"}));
         },
         "refusing to write -: it is the update image " + image},
        {image, [&] { return failure_of(repack({.update_image = "-", .output = "-"})); },
         from_input, image},
        {image,
         [&] {
             return failure_of(
                 extract({.update_image = "-", .piece = ImagePiece::trailer, .output = "-"}));
         },
         from_input, image},
    };
    for (const Case& c : cases) {
        const Bytes before = read_file(c.onto);
        // Append mode without truncation, as the shell's >> opens it. The file keeps its content,
        // so a byte written by mistake shows as extra length in the comparison at the end.
        const int onto = ::open(c.onto.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        // Without a file of its own a case gets a duplicate of the current standard input, so both
        // kinds can be installed and closed in the same way.
        const int in =
            c.in.empty() ? ::dup(STDIN_FILENO) : ::open(c.in.c_str(), O_RDONLY | O_CLOEXEC);
        // Checked before anything is redirected: an ASSERT that left the test later would leave
        // the process with the wrong standard output.
        ASSERT_GE(onto, 0) << c.onto;
        ASSERT_GE(in, 0) << c.in;
        // Standard input and output as the shell's `< in >> onto` leaves them, for the call.
        std::fflush(stdout);
        // Duplicates of the real descriptors, to put back after the call. Until then nothing may
        // be asserted, since a message would go into the input file.
        const int saved_output = ::dup(STDOUT_FILENO);
        const int saved_input = ::dup(STDIN_FILENO);
        ::dup2(onto, STDOUT_FILENO);
        ::dup2(in, STDIN_FILENO);
        ::close(onto);
        ::close(in);
        const std::optional<Failure> refused = c.call();
        // Pushes out what the call may have left in the stdio buffer while descriptor 1 still
        // points at the input. Flushed later it would land on the real output and the comparison
        // would miss it.
        std::fflush(stdout);
        ::dup2(saved_output, STDOUT_FILENO);
        ::dup2(saved_input, STDIN_FILENO);
        ::close(saved_output);
        ::close(saved_input);
        // From here the real output is back, so failures can be reported.
        ASSERT_TRUE(refused) << c.line;
        EXPECT_EQ(refused->line, c.line);
        EXPECT_EQ(refused->cause, Cause::same_file) << c.line;
        // The refusal has to come before the first write, so the input must be unchanged and not
        // merely restored in length.
        EXPECT_EQ(read_file(c.onto), before) << c.line;
    }
}

TEST(Library, InfoGivesTheFieldsAndTheCommandLinesJson) {
    Scratch scratch;
    const PackOptions options = pack_options_in(scratch);
    ASSERT_TRUE(pack(options));
    Recorder recorder{Command::info};
    const auto report = info({.update_image = "update.img"}, recorder.sink());
    ASSERT_FALSE(report);  // relative to the test's directory, not the scratch one
    const auto found = info({.update_image = options.output}, recorder.sink());
    ASSERT_TRUE(found) << found.error().line;
    EXPECT_TRUE(found->sound());
    EXPECT_EQ(found->md5, DigestCheck::ok);
    // The fields follow from the inputs: the OS image starts at 102 + 100 = 202, and its 300 bytes
    // and the 32 of the trailer end the file at 534.
    EXPECT_EQ(found->file_size, 534u);
    ASSERT_TRUE(found->head);
    EXPECT_EQ(found->head->tag, "QVFW");
    EXPECT_EQ(found->head->version, 0x0A0B0C0Du);
    EXPECT_EQ(found->head->release_time, FIXED_TIME);
    EXPECT_EQ(found->head->chip_name, "QV86");
    EXPECT_EQ(found->head->loader_size, 100u);
    EXPECT_EQ(found->head->os_image_offset, 202u);
    EXPECT_EQ(found->head->os_image_size, 300u);
    EXPECT_EQ(found->head->os_type, 1);
    EXPECT_EQ(found->head->trailer_size, 32);

    // The tool runs inside the scratch directory with a relative name, because the JSON repeats
    // the file name as it was given. The report's own name is changed to match before the two are
    // compared.
    const RunResult cli =
        run_tool({"info", "--update_image", "update.img", "--json"}, scratch.dir().string());
    ImageInfo relative = *found;
    relative.file = "update.img";
    EXPECT_EQ(info_json(relative) + "\n", cli.out);
}

// The report carries the format as an enum; info --json and the C face give its name.
TEST(Library, InfoGivesTheCompressionOfTheImage) {
    Scratch scratch;
    const PackOptions options = pack_options_in(scratch);
    ASSERT_TRUE(pack(options));
    // An empty command stands for the image as pack wrote it. The others each make a compressed
    // copy beside it.
    const struct {
        std::vector<std::string> compress;  // run in the scratch directory
        std::string file;
        Compression compression;
        std::string name;
    } cases[] = {
        {{}, "update.img", Compression::none, "none"},
        {{"gzip", "-k", "update.img"}, "update.img.gz", Compression::gzip, "gzip"},
        {{"xz", "-k", "update.img"}, "update.img.xz", Compression::xz, "xz"},
        {{"zstd", "-q", "update.img"}, "update.img.zst", Compression::zstd, "zstd"},
        {{"bzip2", "-k", "update.img"}, "update.img.bz2", Compression::bzip2, "bzip2"},
    };
    for (const auto& c : cases) {
        if (!c.compress.empty()) {
            // The -k keeps update.img in place for the next tool; zstd keeps its input without
            // being told.
            const RunResult made = run_command(c.compress, scratch.dir().string());
            // A compressor that is not installed drops only its own case; the rest are still
            // checked.
            if (made.status != 0) {
                std::cout << "skipped, " << c.compress[0] << " did not run: " << made.err << "\n";
                continue;
            }
        }
        const auto found = info({.update_image = scratch.path(c.file)});
        ASSERT_TRUE(found) << c.name << ": " << found.error().line;
        EXPECT_EQ(found->compression, c.compression) << c.name;
        // The compressed size is present just when there is compression, so a caller can tell a
        // plain image by its absence.
        EXPECT_EQ(found->compressed_size.has_value(), c.compression != Compression::none) << c.name;
        EXPECT_EQ(compression_name(found->compression), c.name);
        EXPECT_EQ(nlohmann::json::parse(info_json(*found))["compression"], c.name);
        ASSERT_TRUE(found->head) << c.name;
        // The chip name can only come from the unpacked bytes, so this shows that the head is read
        // through the compression and not just that the format is recognised.
        EXPECT_EQ(found->head->chip_name, "QV86") << c.name;
    }
}

TEST(Library, AnImageThatIsNotSoundIsAReportNotAFailure) {
    Scratch scratch;
    ImageParts parts;
    const std::string image = scratch.write("update.img", image_bytes(parts));  // wrong digest
    const auto report = info({.update_image = image});
    // A wrong digest is a finding about the image, not a failure of the call, so the result holds
    // a value.
    ASSERT_TRUE(report) << report.error().line;
    // well_formed is about the layout alone and stays true here; the digest has its own field, and
    // sound() is false because of it.
    EXPECT_TRUE(report->well_formed);
    EXPECT_EQ(report->md5, DigestCheck::mismatch);
    EXPECT_FALSE(report->sound());
    EXPECT_EQ(report->problems,
              std::vector<std::string>{"the MD5 digest does not match the trailer"});
}

// What the command line prints for info --pack_args and for an image info cannot read, and
// the files unpack names, come from the public calls.
TEST(Library, PackArgsUnreadableReportsAndUnpackPathsAreWhatTheCommandLineShows) {
    Scratch scratch;
    const PackOptions options = pack_options_in(scratch);
    ASSERT_TRUE(pack(options));
    const auto words = pack_args(options.output);
    ASSERT_TRUE(words) << words.error().line;
    const RunResult cli = run_tool({"info", "--update_image", options.output, "--pack_args"});
    // The command line prints one word to a line, so the words are joined the same way before
    // comparing.
    std::string printed;
    for (const std::string& word : *words) {
        printed += word + "\n";
    }
    EXPECT_EQ(cli.out, printed);
    EXPECT_EQ((*words)[0], "--chip");

    // Ten bytes are too few for a head, so there are no options to rebuild the file from, and the
    // call fails where info gives a report.
    const std::string damaged = scratch.write("short.img", std::vector<std::uint8_t>(10, 0));
    const auto refused = pack_args(damaged);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause, Cause::not_an_image);
    EXPECT_EQ(run_tool({"info", "--update_image", damaged, "--pack_args"}).out,
              refused.error().line + "\n");

    // A file that does not exist and, through the empty name, the scratch directory itself: two
    // paths that info cannot read as an image.
    for (const std::string& unreadable : {scratch.path("missing.img"), scratch.path("")}) {
        const auto failed = info({.update_image = unreadable});
        ASSERT_FALSE(failed) << unreadable;
        // The same path gives a failure by default and a report when report_unreadable is set. The
        // report's one problem is the line the failure would have carried, so no detail is lost
        // either way.
        const auto report = info({.update_image = unreadable, .report_unreadable = true});
        ASSERT_TRUE(report) << unreadable;
        EXPECT_FALSE(report->sound());
        EXPECT_EQ(report->file, unreadable);
        EXPECT_EQ(report->problems, std::vector<std::string>{failed.error().line});
        EXPECT_FALSE(report->unreadable.empty());
        EXPECT_EQ(run_tool({"info", "--update_image", unreadable, "--json"}).out,
                  info_json(*report) + "\n");
    }

    // A slash is added only where the name does not end in one. The empty name stays empty, which
    // leaves plain file names relative to the current directory, not paths at the root.
    const struct {
        std::string directory;
        std::string start;
    } directories[] = {{"out", "out/"}, {"out/", "out/"}, {"a/b", "a/b/"}, {"", ""}};
    for (const auto& d : directories) {
        // None of these directories is created first: the call works out names only.
        const UnpackResult paths = unpack_paths(d.directory);
        EXPECT_EQ(paths.loader, d.start + "boot.bin") << d.directory;
        EXPECT_EQ(paths.os_image, d.start + "firmware.img") << d.directory;
        EXPECT_EQ(paths.trailer, d.start + "md5.bin") << d.directory;
    }
}

TEST(Library, VerifyReportsEveryImageInOrderWithTheCommandLinesJson) {
    Scratch scratch;
    const PackOptions options = pack_options_in(scratch);
    ASSERT_TRUE(pack(options));
    Bytes changed = read_file(options.output);
    // Byte 150 lies in the loader, which fills offsets 102 to 201. Flipping one bit there leaves
    // the head readable and breaks nothing but the digest.
    changed[150] ^= 1;
    scratch.write("changed.img", changed);
    // A good image, a damaged one, a file that is no image, a missing file and the good image
    // again. The repeat shows that a path given twice is checked and reported twice.
    const std::vector<std::string> images = {options.output, scratch.path("changed.img"),
                                             options.loader, scratch.path("none"), options.output};
    Recorder recorder{Command::verify};
    // Three jobs for five images, so some are checked side by side. Reports must come back in the
    // order given, whichever finishes first.
    const auto reports = verify({.images = images, .jobs = 3}, recorder.sink());
    ASSERT_TRUE(reports) << reports.error().line;
    ASSERT_EQ(reports->size(), images.size());
    const bool sound[] = {true, false, false, false, true};
    for (std::size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ((*reports)[i].file, images[i]);
        EXPECT_EQ((*reports)[i].sound(), sound[i]) << images[i];
    }
    EXPECT_EQ((*reports)[1].md5, DigestCheck::mismatch);
    // A file that is missing does not end the call; it takes its place in the list as a report
    // with a problem.
    EXPECT_EQ((*reports)[3].problems, std::vector<std::string>{images[3] + " is not exist."});
    std::vector<Seen> checked;
    for (const Seen& seen : recorder.seen) {
        if (seen.step == Step::checked) {
            checked.push_back(seen);
        }
    }
    ASSERT_EQ(checked.size(), images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        // The events keep the order of the list too, and done counts the images finished: 1 of 5
        // up to 5 of 5.
        EXPECT_EQ(checked[i], (Seen{Step::checked, images[i], i + 1, images.size()}));
    }
    // The tool is given three of the five images; its output must be their lines one after
    // another, in that order.
    const RunResult cli = run_tool({"verify", "--json", images[0], images[1], images[3]});
    EXPECT_EQ(cli.out,
              report_line((*reports)[0]) + report_line((*reports)[1]) + report_line((*reports)[3]));
}

// Each checked event carries its image's report while the call runs, so a caller can show
// it at once; a file that cannot be read says why, as verify's line does.
TEST(Library, VerifyEventsCarryEachReportAsItIsChecked) {
    Scratch scratch;
    const PackOptions options = pack_options_in(scratch);
    ASSERT_TRUE(pack(options));
    std::filesystem::create_directory(scratch.path("directory"));
    const std::vector<std::string> images = {options.output, scratch.path("none"),
                                             scratch.path("directory"), options.loader};
    std::vector<std::string> shown;
    const auto reports = verify({.images = images, .jobs = 2}, [&](const Event& event) {
        if (event.step == Step::checked) {
            // This ASSERT returns from the sink alone, so the call goes on; a missing report then
            // shows up as a short list below.
            ASSERT_NE(event.image, nullptr);
            EXPECT_EQ(event.image->file, event.path);
            // Turned into text on the spot, so that what is compared later is the report as it
            // stood when the event came.
            shown.push_back(report_line(*event.image) + event.image->unreadable);
        }
    });
    ASSERT_TRUE(reports) << reports.error().line;
    ASSERT_EQ(shown.size(), images.size());
    // Empty where the file could be read at all. The loader is no image, but it is readable, so
    // its report has problems and no reason here.
    const std::string unreadable[] = {"", "cannot read: No such file or directory",
                                      "cannot read: not a regular file", ""};
    for (std::size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ((*reports)[i].unreadable, unreadable[i]) << images[i];
        // The report shown during the call must equal the one returned at the end.
        EXPECT_EQ(shown[i], report_line((*reports)[i]) + unreadable[i]) << images[i];
    }
}

TEST(Library, ACancelledVerifyIsACancelledFailure) {
    Scratch scratch;
    const std::string image = scratch.write("update.img", image_bytes(ImageParts{}));
    std::atomic<bool> cancel = true;
    // One flag covers the whole call: when it is set, the result is a single failure and not a
    // list with reports missing.
    const auto reports = verify({.images = {image, image}, .cancel = &cancel});
    ASSERT_FALSE(reports);
    EXPECT_TRUE(reports.error().cancelled());
}

TEST(Library, InspectHeadChecksTheLayoutOfBytesInMemory) {
    const Bytes image = image_bytes(ImageParts{});
    // A view into image, which has to stay alive and unchanged while the cases use it.
    const std::span<const std::uint8_t> head(image.data(), 102);
    struct Case {
        std::string name;
        std::span<const std::uint8_t> bytes;
        // Given separately because the bytes may be only the head; the length of the trailer is
        // worked out from it.
        std::uint64_t file_size;
        std::vector<std::string> problems;
    };
    // In the third case the size is 535, and 535 - 102 - 100 - 300 leaves a trailer of 33. The
    // second case passes the whole image and must give the same answer as the head alone.
    const Case cases[] = {
        {"the whole head", head, image.size(), {}},
        {"more than the head", image, image.size(), {}},
        {"one byte more in the image",
         head,
         image.size() + 1,
         {"the trailer length is 33, not 32, 160 or 288"}},
        {"fewer bytes than a head",
         head.first(50),
         image.size(),
         {"the file is shorter than the 102-byte head"}},
    };
    for (const Case& c : cases) {
        const ImageInfo report = inspect_head(c.bytes, c.file_size);
        EXPECT_EQ(report.problems, c.problems) << c.name;
        EXPECT_EQ(report.well_formed, c.problems.empty()) << c.name;
        // With only the head to go by there is nothing to digest, so the check must say it was not
        // made instead of calling it right or wrong.
        EXPECT_EQ(report.md5, DigestCheck::unchecked) << c.name;
        EXPECT_EQ(report.file_size, c.file_size) << c.name;
        // Below 102 bytes no head is reported at all, not one that is half filled.
        EXPECT_EQ(report.head.has_value(), c.bytes.size() >= 102) << c.name;
        if (report.head) {
            EXPECT_EQ(report.head->loader_size, 100u) << c.name;
            EXPECT_EQ(report.head->os_image_size, 300u) << c.name;
        }
    }
}

struct Refusal {
    std::string name;
    // Gets an empty scratch directory and creates what it needs in it, so the cases do not depend
    // on each other.
    std::function<std::expected<void, Failure>(const Scratch&)> call;
    std::string line;  // with SCRATCH/ for the scratch directory
    Cause cause;
    // Shows that a refused call leaves neither an output nor a temporary file; the lists are
    // written in name order.
    std::vector<std::string> left;  // the scratch directory's entries afterwards
};

template <class T>
std::expected<void, Failure> without_value(const std::expected<T, Failure>& result) {
    // Drops the result and keeps the failure, so calls that return different types fit into one
    // table.
    if (!result) {
        return std::unexpected(result.error());
    }
    return {};
}

TEST(Library, EveryRefusalIsAFailureWithItsLine) {
    // Starts from options that would succeed and lets the case spoil one thing, so the refusal can
    // only come from that change.
    const auto packing = [](auto change) {
        return [change](const Scratch& scratch) {
            PackOptions options = pack_options_in(scratch);
            change(scratch, options);
            return without_value(pack(options));
        };
    };
    // An empty image means that update.img is not written at all. The directory out is always
    // made, even when the case names another output, which is why it is in each of these cases'
    // lists of files left.
    const auto unpacking = [](Bytes image, std::string out) {
        return [image, out](const Scratch& scratch) {
            if (!image.empty()) {
                scratch.write("update.img", image);
            }
            std::filesystem::create_directory(scratch.path("out"));
            return without_value(
                unpack({.update_image = scratch.path("update.img"), .output = scratch.path(out)}));
        };
    };
    // Repacks SCRATCH/input (beside an empty sub directory and a short.img) to SCRATCH/again.img.
    const auto repacking = [](std::string input) {
        return [input](const Scratch& scratch) {
            // The name none stands for an input that is missing, and that case leaves the
            // directory completely empty.
            if (input != "none") {
                std::filesystem::create_directory(scratch.path("sub"));
                scratch.write("short.img", bytes_of("QVFW"));
            }
            return without_value(
                repack({.update_image = scratch.path(input), .output = scratch.path("again.img")}));
        };
    };
    const Bytes good = image_bytes(ImageParts{});
    Bytes wrong_tag = good;
    wrong_tag[0] = 'X';
    // One byte after the trailer makes it 33 bytes long, which is not a length a trailer can have.
    Bytes one_more = good;
    one_more.push_back('x');
    // What is left when a pack is refused: the two inputs and no update.img.
    const std::vector<std::string> inputs = {"loader.bin", "os.img"};
    const std::vector<std::string> unpacked = {"out", "update.img"};
    // Each row gives the name, the call, the exact line, the cause and the files left. The line is
    // matched in full, so a change to a message has to be made here as well.
    const Refusal cases[] = {
        {"refused chip", packing([](const Scratch&, PackOptions& o) { o.chip = "QV1"; }),
         "invalid chip ['QV1']", Cause::invalid_argument, inputs},
        {"no loader", packing([](const Scratch& s, PackOptions& o) { o.loader = s.path("none"); }),
         "SCRATCH/none is not exist", Cause::not_found, inputs},
        {"no OS image",
         packing([](const Scratch& s, PackOptions& o) { o.os_image = s.path("none"); }),
         "SCRATCH/none is not exist", Cause::not_found, inputs},
        {"no version",
         packing([](const Scratch& s, PackOptions&) { s.write("os.img", pattern(300)); }),
         "get version failed\nQV86 expects an Android package as OS image: the tag QVAF at offset "
         "0, the version at offset 132",
         Cause::invalid_argument, inputs},
        {"output is the loader",
         packing([](const Scratch&, PackOptions& o) { o.output = o.loader; }),
         "refusing to overwrite SCRATCH/loader.bin: it is the input SCRATCH/loader.bin",
         Cause::same_file, inputs},
        {"no image",
         unpacking({}, "out"),
         "SCRATCH/update.img is not exist.",
         Cause::not_found,
         {"out"}},
        {"no directory", unpacking(good, "none"), "SCRATCH/none is not exist", Cause::not_found,
         unpacked},
        {"directory is a file", unpacking(good, "update.img"),
         "SCRATCH/update.img is not a directory", Cause::not_a_directory, unpacked},
        {"wrong tag", unpacking(wrong_tag, "out"), "tag is wrong in the SCRATCH/update.img",
         Cause::not_an_image, unpacked},
        {"trailer of 33", unpacking(one_more, "out"), "size in invalid", Cause::not_an_image,
         unpacked},
        {"info of nothing",
         [](const Scratch& s) { return without_value(info({.update_image = s.path("none")})); },
         "SCRATCH/none is not exist.",
         Cause::not_found,
         {}},
        {"info of a directory",
         [](const Scratch& s) { return without_value(info({.update_image = s.dir().string()})); },
         "SCRATCH is not a regular file",
         Cause::invalid_argument,
         {}},
        {"repack of nothing",
         repacking("none"),
         "SCRATCH/none is not exist.",
         Cause::not_found,
         {}},
        {"repack of a directory",
         repacking("sub"),
         "SCRATCH/sub is not a regular file",
         Cause::invalid_argument,
         {"short.img", "sub"}},
        {"repack of a short file",
         repacking("short.img"),
         "no pack options rebuild SCRATCH/short.img: the file is shorter than the 102-byte head",
         Cause::not_an_image,
         {"short.img", "sub"}},
    };
    for (const Refusal& c : cases) {
        Scratch scratch;
        const auto done = c.call(scratch);
        ASSERT_FALSE(done) << c.name;
        std::string line = c.line;
        // Replaces every mention, not just the first: the line for an output that is the loader
        // has the path in it twice. The 7 is the length of the word SCRATCH.
        for (std::size_t at; (at = line.find("SCRATCH")) != std::string::npos;) {
            line.replace(at, 7, scratch.dir().string());
        }
        EXPECT_EQ(done.error().line, line) << c.name;
        EXPECT_FALSE(done.error().cancelled()) << c.name;
        EXPECT_EQ(done.error().cause, c.cause) << c.name;
        EXPECT_EQ(scratch.entries(), c.left) << c.name;
        // The list above shows only that out is there; this looks inside it, for a piece that was
        // started before the refusal.
        if (std::filesystem::exists(scratch.path("out"))) {
            EXPECT_EQ(Scratch::entries_of(scratch.path("out")), std::vector<std::string>{})
                << c.name;
        }
    }
}

// The atomic flag and the stop token are two ways to ask; either stops the call.
TEST(Library, ACancelledPackLeavesTheOldImageAndNoTemporary) {
    for (const bool by_stop_token : {false, true}) {
        // Four runs in all: each way to ask, once before the call and once while it is copying.
        for (const bool before_start : {true, false}) {
            const std::string name = std::string(by_stop_token ? "stop token" : "flag") +
                                     (before_start ? ", before the start" : ", in the copy");
            Scratch scratch;
            PackOptions options = pack_options_in(scratch);
            // At 4 MiB the copy reports progress several times, so the request made at the first
            // report comes with most of the file still to copy.
            scratch.write("os.img", android_package(4 * 1024 * 1024, 1));
            const Bytes old = bytes_of("the image from before");
            // An image already at the output path; a cancelled pack must not replace or remove it.
            scratch.write("update.img", old);
            std::atomic<bool> cancel = false;
            std::stop_source stop;
            const auto ask = [&] {
                if (by_stop_token) {
                    stop.request_stop();
                } else {
                    cancel = true;
                }
            };
            // Both are handed over each time and only one is used, so the one that stays quiet
            // must not hide the other.
            options.cancel = &cancel;
            options.stop = stop.get_token();
            if (before_start) {
                ask();
            }
            Recorder recorder{Command::pack};
            const EventSink record = recorder.sink();
            const auto packed = pack(options, [&](const Event& event) {
                record(event);
                // Matched on the path as well, since the loader's progress comes earlier and the
                // digest's later.
                if (event.step == Step::progress && event.path == options.os_image) {
                    ask();  // within the OS image's copy
                }
            });
            ASSERT_FALSE(packed) << name;
            EXPECT_TRUE(packed.error().cancelled()) << name;
            EXPECT_EQ(packed.error().cause, Cause::cancelled) << name;
            // Exactly the three files from before; a temporary file left by the copy would be a
            // fourth.
            EXPECT_EQ(scratch.entries(),
                      (std::vector<std::string>{"loader.bin", "os.img", "update.img"}))
                << name;
            EXPECT_EQ(read_file(options.output), old) << name;
            // back() needs a recorded event, so even a call cancelled before its start has to have
            // sent one. That last event must not claim success.
            EXPECT_NE(recorder.seen.back().step, Step::ok) << name;
        }
    }
}

// A cancel asked for from a command's last progress event, when every byte is written, still
// stops it before an output takes its name. Each command runs once to find that event, and
// again with the old outputs in place, cancelling there.
TEST(Library, ACancelFromTheLastProgressEventLeavesTheOldOutputs) {
    using Run =
        std::function<std::expected<void, Failure>(const std::atomic<bool>*, const EventSink&)>;
    struct Case {
        std::string name;
        std::vector<std::string> outputs;  // relative to the scratch directory
        // Sets up the inputs once and returns a function that runs the command on them. It is
        // called twice, so it must not use up its inputs.
        std::function<Run(const Scratch&)> prepare;
    };
    // Builds an image of a little over 3 MiB for the commands that read one. It uses EXPECT
    // because an ASSERT cannot return from a lambda that gives back a value.
    const auto image_in = [](const Scratch& scratch) {
        PackOptions options = pack_options_in(scratch);
        scratch.write("os.img", android_package(3 << 20, 1));
        options.output = scratch.path("in.img");
        const auto packed = pack(options);
        EXPECT_TRUE(packed) << packed.error().line;
        return options.output;
    };
    const std::vector<Case> cases = {
        {"pack",
         {"update.img"},
         [](const Scratch& scratch) -> Run {
             PackOptions options = pack_options_in(scratch);
             scratch.write("os.img", android_package(3 << 20, 1));
             // mutable, because each run puts its own cancel pointer into the lambda's copy of the
             // options.
             return [options](const std::atomic<bool>* cancel, const EventSink& sink) mutable {
                 options.cancel = cancel;
                 return without_value(pack(options, sink));
             };
         }},
        {"repack",
         {"update.img"},
         [&](const Scratch& scratch) -> Run {
             return [in = image_in(scratch), out = scratch.path("update.img")](
                        const std::atomic<bool>* cancel, const EventSink& sink) {
                 return without_value(
                     repack({.update_image = in, .output = out, .cancel = cancel}, sink));
             };
         }},
        {"unpack",
         {"out/boot.bin", "out/firmware.img", "out/md5.bin"},
         [&](const Scratch& scratch) -> Run {
             // Made here since unpack wants an existing directory, and before the captures below
             // take its path.
             std::filesystem::create_directory(scratch.path("out"));
             return [in = image_in(scratch), out = scratch.path("out")](
                        const std::atomic<bool>* cancel, const EventSink& sink) {
                 return without_value(
                     unpack({.update_image = in, .output = out, .cancel = cancel}, sink));
             };
         }},
        {"extract",
         {"piece"},
         [&](const Scratch& scratch) -> Run {
             // The image is built while the lambda is being made, so the events counted later are
             // the extract's alone and none from packing.
             return [in = image_in(scratch), out = scratch.path("piece")](
                        const std::atomic<bool>* cancel, const EventSink& sink) {
                 return without_value(
                     extract({.update_image = in, .output = out, .cancel = cancel}, sink));
             };
         }},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        const Run run = c.prepare(scratch);
        std::size_t events = 0;
        std::size_t last_progress = 0;
        // The first run has no cancel flag and goes to the end. It notes the number, counted from
        // 0, of the last progress event.
        const auto done = run(nullptr, [&](const Event& event) {
            if (event.step == Step::progress) {
                last_progress = events;
            }
            ++events;
        });
        ASSERT_TRUE(done) << c.name << ": " << done.error().line;
        // Number 0 is also the starting value, so a run without any progress would look like this;
        // every command must report some after its first event.
        ASSERT_GT(last_progress, 0U) << c.name;
        // Replaces the real outputs of the first run with known text. The names stay the same, so
        // any difference later comes from the cancelled run.
        for (const std::string& output : c.outputs) {
            scratch.write(output, bytes_of("old " + output));
        }
        const std::vector<std::string> before = scratch.entries();
        std::atomic<bool> cancel = false;
        std::size_t seen = 0;
        const auto cancelled = run(&cancel, [&](const Event&) {
            // Counts from 0 as the first run did, so both runs must send the same events in the
            // same order for this to hit the last progress event.
            if (seen++ == last_progress) {
                cancel = true;
            }
        });
        // Notes the failure and moves on, so that one command which ignores the cancel does not
        // hide the others.
        if (cancelled) {
            ADD_FAILURE() << c.name << " went on after the cancel";
            continue;
        }
        EXPECT_TRUE(cancelled.error().cancelled()) << c.name;
        EXPECT_EQ(scratch.entries(), before) << c.name;
        // For unpack this covers all three pieces: none may be new while another is still old.
        for (const std::string& output : c.outputs) {
            EXPECT_EQ(read_file(scratch.path(output)), bytes_of("old " + output)) << c.name;
        }
    }
}

TEST(Library, AStopRequestedBeforehandCancelsEveryCall) {
    Scratch scratch;
    const std::string image = scratch.write("update.img", image_bytes(ImageParts{}));
    std::filesystem::create_directory(scratch.path("out"));
    std::stop_source stop;
    stop.request_stop();
    // One token serves every call; a stop, once requested, cannot be taken back.
    const std::stop_token token = stop.get_token();
    // A call that succeeds gives a Failure whose status is not cancelled.
    const auto failure_of = [](const auto& result) { return result ? Failure{} : result.error(); };
    // The calls run while this list is being built; the loop below only looks at their failures.
    const std::vector<std::pair<std::string, Failure>> calls = {
        {"unpack",
         failure_of(unpack({.update_image = image, .output = scratch.path("out"), .stop = token}))},
        {"extract", failure_of(extract(
                        {.update_image = image, .output = scratch.path("piece"), .stop = token}))},
        {"info", failure_of(info({.update_image = image, .stop = token}))},
        {"verify", failure_of(verify({.images = {image, image}, .stop = token}))},
    };
    for (const auto& [name, failure] : calls) {
        EXPECT_TRUE(failure.cancelled()) << name << ": " << failure.line;
        EXPECT_EQ(failure.cause, Cause::cancelled) << name;
    }
    EXPECT_EQ(Scratch::entries_of(scratch.path("out")), std::vector<std::string>{});
    // No file called piece appears, so extract stopped before giving its output a name.
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"out", "update.img"}));
}

TEST(Library, ACancelledUnpackLeavesNoPieceBehind) {
    Scratch scratch;
    const std::string image = scratch.write("update.img", image_bytes(ImageParts{}));
    std::filesystem::create_directory(scratch.path("out"));
    std::atomic<bool> cancel = true;
    const auto unpacked =
        unpack({.update_image = image, .output = scratch.path("out"), .cancel = &cancel});
    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().cancelled());
    EXPECT_EQ(unpacked.error().cause, Cause::cancelled);
    EXPECT_EQ(Scratch::entries_of(scratch.path("out")), std::vector<std::string>{});
}

TEST(Library, AnUnpackCancelledInAPieceLeavesTheOldSet) {
    Scratch scratch;
    const std::string image = scratch.write("update.img", image_bytes(ImageParts{}));
    std::filesystem::create_directory(scratch.path("out"));
    const std::vector<std::string> names = {"boot.bin", "firmware.img", "md5.bin"};
    for (const std::string& name : names) {
        // A complete older set, so that a mix of old and new pieces would be noticed.
        write_file(scratch.path("out/" + name), bytes_of("old " + name));
    }
    std::atomic<bool> cancel = false;
    const auto unpacked =
        unpack({.update_image = image, .output = scratch.path("out"), .cancel = &cancel},
               [&](const Event& event) {
                   // By the time the second piece is started, boot.bin has been written in full.
                   // Its old content must still be there afterwards, so finished pieces may not
                   // take their names before the last one is done.
                   if (event.step == Step::writing_file && event.path.ends_with("firmware.img")) {
                       cancel = true;
                   }
               });
    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().cancelled());
    EXPECT_EQ(unpacked.error().cause, Cause::cancelled);
    // Exact names, so a temporary file next to the old pieces fails the check too.
    EXPECT_EQ(Scratch::entries_of(scratch.path("out")), names);
    for (const std::string& name : names) {
        EXPECT_EQ(read_file(scratch.path("out/" + name)), bytes_of("old " + name)) << name;
    }
}

TEST(Library, ACancelledInfoIsACancelledFailure) {
    Scratch scratch;
    const std::string image = scratch.write("update.img", image_bytes(ImageParts{}));
    std::atomic<bool> cancel = true;
    const auto report = info({.update_image = image, .cancel = &cancel});
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().cancelled());
    EXPECT_EQ(report.error().cause, Cause::cancelled);
}

// A call waiting on a named pipe, for its writer or for bytes that do not come, ends when it
// is cancelled from another thread, by the flag or the stop token, and leaves nothing behind.
TEST(Library, ACallWaitingOnANamedPipeEndsWhenCancelled) {
    const Bytes image = image_bytes(ImageParts{});
    // The complete head without a body: enough for the call to begin its work and then wait for
    // data.
    const std::vector<std::uint8_t> head(image.begin(), image.begin() + 102);
    const struct {
        const char* name;
        // What the writer sends before it goes quiet; when it is empty, the call is left waiting
        // for a writer to appear.
        std::vector<std::uint8_t> first;
    } writers[] = {{"no writer", {}}, {"the head, then nothing", head}};
    for (const auto& writer : writers) {
        // Each writer is tried with info and unpack, and each of those with the flag and the
        // token: eight runs, each on a new pipe.
        for (const bool unpacking : {false, true}) {
            for (const bool by_stop_token : {false, true}) {
                SCOPED_TRACE(std::string(writer.name) + (unpacking ? ", unpack" : ", info") +
                             (by_stop_token ? ", stop token" : ", flag"));
                Scratch scratch;
                std::filesystem::create_directory(scratch.path("out"));
                StalledPipe pipe(scratch.path("image.fifo"), writer.first);
                std::atomic<bool> cancel = false;
                std::stop_source stop;
                // The call is given only the one it is asked by.
                const std::atomic<bool>* flag = by_stop_token ? nullptr : &cancel;
                // A token made without a source can never be stopped, so in the flag's runs the
                // flag alone can end the call.
                const std::stop_token token = by_stop_token ? stop.get_token() : std::stop_token{};
                // The first function asks for the cancel, the second makes the waiting call and
                // returns its failure, or nothing if it succeeded.
                const auto failed = pipe.run_cancelled(
                    [&] {
                        if (by_stop_token) {
                            stop.request_stop();
                        } else {
                            cancel = true;
                        }
                    },
                    [&] {
                        if (unpacking) {
                            const auto unpacked =
                                unpack({.update_image = scratch.path("image.fifo"),
                                        .output = scratch.path("out"),
                                        .cancel = flag,
                                        .stop = token});
                            return unpacked ? std::optional<Failure>() : unpacked.error();
                        }
                        const auto report = info({.update_image = scratch.path("image.fifo"),
                                                  .cancel = flag,
                                                  .stop = token});
                        return report ? std::optional<Failure>() : report.error();
                    });
                // Nothing here would mean that the call came back with a result from an image that
                // never arrived whole.
                ASSERT_TRUE(failed);
                EXPECT_TRUE(failed->cancelled()) << failed->line;
                EXPECT_EQ(failed->cause, Cause::cancelled);
                EXPECT_EQ(failed->line, "cancelled");
                EXPECT_EQ(Scratch::entries_of(scratch.path("out")), std::vector<std::string>{});
            }
        }
    }
}

TEST(Library, ReadsNoEnvironmentVariable) {
    Scratch scratch;
    PackOptions options = pack_options_in(scratch);
    // The command line refuses this value; the library never looks at it.
    ::setenv("SOURCE_DATE_EPOCH", "not a number", 1);
    // The variable is set only around this call and removed before the first ASSERT, so a failure
    // cannot leave it behind for other tests.
    const auto packed = pack(options);
    ::unsetenv("SOURCE_DATE_EPOCH");
    ASSERT_TRUE(packed) << packed.error().line;
    const auto report = info({.update_image = options.output});
    ASSERT_TRUE(report && report->head);
    // The time in the image is the one from the options, so the variable has not replaced it.
    EXPECT_EQ(report->head->release_time, FIXED_TIME);
}

TEST(Library, CallsOnDifferentImagesRunOnThreadsOfTheirOwn) {
    Scratch scratch;
    const PackOptions options = pack_options_in(scratch);
    scratch.write("os.img", android_package(2 * 1024 * 1024, 3));
    // Sized before the threads start: each writes only its own element, and the vector never grows
    // and moves them.
    std::vector<std::expected<PackResult, Failure>> results(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // i is captured by value, since the loop changes it while the threads run; everything else
        // is shared by reference.
        threads.emplace_back([&, i] {
            // Every thread changes its own copy of the options. The two inputs are shared but only
            // read, and each output has its own name.
            PackOptions own = options;
            own.output = scratch.path("update" + std::to_string(i) + ".img");
            results[i] = pack(own);
        });
    }
    for (std::thread& thread : threads) {
        // All threads are joined before any result is read, and before an ASSERT could leave the
        // test with one still running.
        thread.join();
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().line;
        // The same inputs and the same release time must give the same image, so any mixing
        // between the calls shows as a different digest.
        EXPECT_EQ(results[i]->md5, results[0]->md5);
        EXPECT_EQ(read_file(results[i]->output), read_file(results[0]->output));
    }
}

TEST(Library, LeavesTheProgramsSignalHandlersAlone) {
    Scratch scratch;
    struct sigaction before[3]{};
    // The signals that usually end a program from outside. A library that replaced their handlers
    // would take that choice away from the program using it.
    const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i) {
        ::sigaction(signals[i], nullptr, &before[i]);
    }
    // This output is the input of the unpack below, so the order matters.
    ASSERT_TRUE(pack(pack_options_in(scratch)));
    std::filesystem::create_directory(scratch.path("out"));
    ASSERT_TRUE(
        unpack({.update_image = scratch.path("update.img"), .output = scratch.path("out")}));
    for (int i = 0; i < 3; ++i) {
        struct sigaction after {};
        ::sigaction(signals[i], nullptr, &after);
        // With a null new action sigaction only reads, so neither the check before nor this one
        // changes the handlers it compares.
        EXPECT_EQ(after.sa_handler, before[i].sa_handler) << signals[i];
    }
}

}  // namespace
}  // namespace tolvane::test
