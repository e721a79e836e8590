// The program as a user runs it: arguments, files written, messages and exit
// statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "layers.h"
#include "process.h"

using namespace fixture;

namespace {

// Makes a 23 by 9 page with `samples` channels from a Mersenne Twister seeded with `seed`. The
// same seed gives the same page on every run, and another seed gives another page, which the rerun
// test relies on. Roughly one sample in six is zero and the rest are any byte. A second number is
// drawn only when a sample is not zero, so each byte depends on how many zeros came before it.
Image page_of(std::uint16_t samples, unsigned seed = 1) {
  std::mt19937 random(seed);
  return make(23, 9, samples, [&](auto, auto, auto) {
    return static_cast<std::uint8_t>(random() % 6 == 0 ? 0 : random() % 256);
  });
}

// Runs the built program with its own path first and then `args`, in `dir` with `env`. The tests
// name pages relative to `dir`, and `dir.entries()` shows what the run left there.
Exit splitlayers(const TempDir &dir, const std::vector<std::string> &args,
                 const std::vector<std::string> &env = {}) {
  std::vector<std::string> argv{SPLITLAYERS};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, dir.path(), env);
}

using Names = std::vector<std::string>;

}  // namespace

// Both a grey page and a three-channel page must split silently, exit 0, and leave only the page
// and its two layers, named with the txt_ and pic_ prefixes in front of the page's name.
TEST(Program, SplitsSilently) {
  for (std::uint16_t samples : {1, 3}) {
    TempDir dir;
    const Image page = page_of(samples);
    write(dir / "page.tif", page);
    const Exit r = splitlayers(dir, {"page.tif"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // the decoder's chatter included
    EXPECT_EQ(dir.entries(), (Names{"page.tif", "pic_page.tif", "txt_page.tif"}));
    EXPECT_EQ(check_text_layer(page, dir / "txt_page.tif"), "");
    EXPECT_EQ(check_picture_layer(page, dir / "pic_page.tif"), "");
  }
}

// What was wrong, and for many pages the tools that take them; then the
// usage. Nothing is split.
TEST(Program, ArgumentCountOtherThanOneIsUsage) {
  // The tail of the first line when more than one page is given. An empty argument list gets the
  // plain message without it, as the first case shows.
  const std::string many =
      " arguments: splitlayers-folder DIR splits every page under a folder, splitlayers-pdf -o "
      "DOCUMENT.pdf PAGE... makes pages into one PDF";
  const std::vector<std::pair<Names, std::string>> cases = {
      {{}, "splitlayers: no page given"},
      {{"page.tif", "page.tif"}, "splitlayers: expected one page, got 2" + many},
      {{"a", "b", "c"}, "splitlayers: expected one page, got 3" + many},
  };
  // Each case runs in a fresh folder that holds a readable page, so finding only page.tif
  // afterwards shows that nothing was split, even when the page itself was named twice.
  for (const auto &[args, said] : cases) {
    TempDir dir;
    write(dir / "page.tif", page_of(1));
    const Exit r = splitlayers(dir, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines(r.err).size(), 2u) << r.err;
    EXPECT_EQ(lines(r.err)[0], said);
    // rfind with a start of 0 can match only at the beginning, so comparing its result with 0
    // tests that the line starts with the text.
    EXPECT_EQ(lines(r.err)[1].rfind("usage: splitlayers", 0), 0u) << r.err;
    EXPECT_EQ(dir.entries(), Names{"page.tif"});
  }
}

// --into DIR: the layers in DIR, named after the page's file name, the
// page's own folder untouched (it may be read-only).
TEST(Program, IntoAFolder) {
  TempDir dir;
  const Image page = page_of(3);
  std::filesystem::create_directories(dir / "scans/a");
  std::filesystem::create_directories(dir / "out");
  write(dir / "scans/a/page.tif", page);
  // The separate and the `=` spellings of --into, with or without a leading ./ on the page, must
  // give the same two layers in out. The folder is emptied before each round so that the layers
  // checked are that round's own.
  for (const Names &args :
       {Names{"--into", "out", "scans/a/page.tif"}, Names{"--into=out", "./scans/a/page.tif"}}) {
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directories(dir / "out");
    const Exit r = splitlayers(dir, args);
    EXPECT_EQ(r.status, 0) << args[0] << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(check_text_layer(page, dir / "out/txt_page.tif"), "") << args[0];
    EXPECT_EQ(check_picture_layer(page, dir / "out/pic_page.tif"), "") << args[0];
    // Exactly one entry is left in the page's folder, the page itself, so no layer was written
    // beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "scans/a"),
                            std::filesystem::directory_iterator{}),
              1)
        << args[0];
  }
  // A folder that is not there is told as such, without the hint about
  // names made from the argument.
  const Exit missing = splitlayers(dir, {"--into", "nowhere", "scans/a/page.tif"});
  // A missing target folder is a failed write (status 1), not a usage error. The output has two
  // lines, the first naming the text layer's path inside that folder.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(lines(missing.err).size(), 2u) << missing.err;
  EXPECT_EQ(missing.err.find("splitlayers-folder"), std::string::npos) << missing.err;
  EXPECT_EQ(lines(missing.err)[0].rfind("splitlayers: nowhere/txt_page.tif: cannot write", 0), 0u)
      << missing.err;
  // --into with no value, with an empty value, with no page, or with two pages is usage: status 2
  // and the usage line.
  for (const Names &args : {Names{"--into"}, Names{"--into="}, Names{"--into", "out"},
                            Names{"--into", "out", "a.tif", "b.tif"}}) {
    const Exit r = splitlayers(dir, args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_NE(r.err.find("usage: splitlayers [--into DIR] PAGE"), std::string::npos) << r.err;
  }
}

TEST(Program, UnreadablePagesFailWithOneLine) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  std::ofstream(dir / "garbage.tif") << "this is not a TIFF file at all, only words";
  // The empty argument is still named, between two colons. Only the garbage case carries its
  // newline, so its line must end right after the reason; the others are checked as prefixes of
  // the single line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing.tif", "splitlayers: missing.tif: cannot read: No such file or directory"},
      {"", "splitlayers: : cannot read: No such file or directory"},
      {"folder", "splitlayers: folder: cannot read: Is a directory"},
      {"garbage.tif", "splitlayers: garbage.tif: cannot read: not a TIFF file\n"},
  };
  for (const auto &[arg, message] : cases) {
    const Exit r = splitlayers(dir, {arg});
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind(message, 0), 0u) << r.err;
  }
  // The path is named once, by the program, however the reason came about.
  for (const char *arg : {"missing.tif", "garbage.tif", "./garbage.tif"}) {
    const std::string err = splitlayers(dir, {arg}).err;
    // The first and last occurrences sit at the same index only when the path occurs once, or not
    // at all (both npos). This therefore rules out repeats only.
    EXPECT_EQ(err.find(arg), err.rfind(arg)) << err;
  }
  // After all these failures only the two fixtures remain: no layer and no partial file.
  EXPECT_EQ(dir.entries(), (Names{"folder", "garbage.tif"}));
}

TEST(Program, DamagedPageFailsAndWritesNothing) {
  TempDir dir;
  write(dir / "page.tif", page_of(3), WriteOptions().strips(2));
  // The fixture damages the page so that, as the expected reason says, its last strip runs past
  // the end of the file.
  move_last_strip_to_end(dir / "page.tif", 4);
  const Exit r = splitlayers(dir, {"page.tif"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  // In the project's words: which strip, and where the file ends.
  std::string size = std::to_string(std::filesystem::file_size(dir / "page.tif"));
  // Adds thousands separators from the right. For "12345" the loop inserts at 2, giving "12,345",
  // and stops when at is 2. For "1234567" it gives "1234,567" and then "1,234,567". The condition
  // at > 3 keeps a comma from being placed in front.
  for (std::size_t at = size.size(); at > 3; at -= 3) size.insert(at - 3, ",");
  const std::string reason =
      "page.tif: cannot read: damaged: strip 5 of 5 is cut short (the file ends at byte " + size +
      ")\n";
  // Checked with find, not as a prefix, because the line starts with the program's name.
  EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
  EXPECT_EQ(dir.entries(), Names{"page.tif"});
}

// A 16 by 2 one-bit page (four bytes of 0xF0, two per row) exits 0 with a single note naming its
// depth and the depths that are split. No file is written.
TEST(Program, OtherDepthsAreLeftAloneWithANote) {
  TempDir dir;
  Image bilevel;
  bilevel.width = 16;
  bilevel.height = 2;
  bilevel.bits_per_sample = 1;
  bilevel.rows.assign(4, 0xF0);
  write(dir / "page.tif", bilevel);
  const Exit r = splitlayers(dir, {"page.tif"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "splitlayers: page.tif: left alone: 1 bit per pixel (only 8-bit grey or palette, "
            "24-bit RGB and CMYK pages are split)\n");
  EXPECT_EQ(dir.entries(), Names{"page.tif"});
  // An RGBA page is named as such, never as one of the depths that are split.
  Image rgba = page_of(4);
  // Four 8-bit samples make 32 bits per pixel. The extra-samples mark is what sets this page apart
  // from a four-sample CMYK page, which is split.
  rgba.extra_samples = 1;
  write(dir / "rgba.tif", rgba);
  const Exit alpha = splitlayers(dir, {"rgba.tif"});
  EXPECT_EQ(alpha.status, 0);
  EXPECT_EQ(alpha.err,
            "splitlayers: rgba.tif: left alone: 32 bits per pixel, RGBA or another 32-bit layout "
            "(only 8-bit grey or palette, 24-bit RGB and CMYK pages are split)\n");
}

// Layers fed back in get a second prefix in front (pic_pic_page.tif, txt_pic_page.tif). The 1-bit
// text layer is left alone with a note, not refused with an error.
TEST(Program, EarlierLayersAsInput) {
  TempDir dir;
  const Image page = page_of(3);
  write(dir / "page.tif", page);
  ASSERT_EQ(splitlayers(dir, {"page.tif"}).status, 0);
  // The text layer is 1 bit: left alone. The picture layer is split again.
  const Exit text = splitlayers(dir, {"txt_page.tif"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.err.find("left alone: 1 bit"), std::string::npos);
  const Exit picture = splitlayers(dir, {"pic_page.tif"});
  EXPECT_EQ(picture.status, 0);
  EXPECT_EQ(picture.err, "");
  EXPECT_EQ(dir.entries(), (Names{"page.tif", "pic_page.tif", "pic_pic_page.tif", "txt_page.tif",
                                  "txt_pic_page.tif"}));
}

// A name with a space reaches the program as one argument. A second run with a different page
// (seed 2) replaces both layers rather than failing on the files already there.
TEST(Program, NameWithSpacesAndRerunReplaces) {
  TempDir dir;
  write(dir / "my page.tif", page_of(1, 1));
  ASSERT_EQ(splitlayers(dir, {"my page.tif"}).status, 0);
  const Image second = page_of(1, 2);
  write(dir / "my page.tif", second);
  const Exit r = splitlayers(dir, {"my page.tif"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(check_text_layer(second, dir / "txt_my page.tif"), "");
  EXPECT_EQ(check_picture_layer(second, dir / "pic_my page.tif"), "");
}

TEST(Program, PrefixGoesInFrontOfTheWholeArgument) {
  TempDir dir;
  std::filesystem::create_directory(dir / "scans");
  const Image page = page_of(3);
  write(dir / "scans/page.tif", page);
  // Without txt_scans/ and pic_scans/ neither layer can be written, and each
  // line says why and what to do instead.
  auto with_hint = [](const std::string &prefix) {
    return ": a layer is named by putting " + prefix +
           " in front of the whole argument; run splitlayers in the page's folder, or use "
           "splitlayers-folder)\n";
  };
  // Each layer fails on its own line, and each line carries the hint because the prefixed folder
  // is missing.
  const Exit missing = splitlayers(dir, {"scans/page.tif"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "splitlayers: txt_scans/page.tif: cannot write the text layer: No such file or "
            "directory (no folder txt_scans" +
                with_hint("txt_") +
                "splitlayers: pic_scans/page.tif: cannot write the picture layer: No such file or "
                "directory (no folder pic_scans" +
                with_hint("pic_"));
  // A leading "./" names the current folder only: the rest of the argument
  // still has a folder part, with the same fault.
  const Exit dot = splitlayers(dir, {"./scans/page.tif"});
  EXPECT_EQ(dot.status, 1);
  ASSERT_EQ(lines(dot.err).size(), 2u) << dot.err;
  EXPECT_NE(dot.err.find("(no folder txt_scans" + with_hint("txt_")), std::string::npos) << dot.err;
  // Where the folder exists, the write failed for another reason: no hint.
  std::ofstream(dir / "txt_scans") << "a file where the folder would be";
  const Exit other = splitlayers(dir, {"scans/page.tif"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err.rfind("splitlayers: txt_scans/page.tif: cannot write the text layer: Not a "
                            "directory\n",
                            0),
            0u)
      << other.err;
  std::filesystem::remove(dir / "txt_scans");
  // With only pic_scans/, the picture layer is written all the same.
  std::filesystem::create_directory(dir / "pic_scans");
  // The status is still 1 because the text layer failed, yet the picture layer is written: one
  // layer's failure does not stop the other.
  const Exit half = splitlayers(dir, {"scans/page.tif"});
  EXPECT_EQ(half.status, 1);
  EXPECT_EQ(lines(half.err).size(), 1u);
  EXPECT_EQ(check_picture_layer(page, dir / "pic_scans/page.tif"), "");
  std::filesystem::create_directory(dir / "txt_scans");
  const Exit both = splitlayers(dir, {"scans/page.tif"});
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(both.err, "");
  EXPECT_EQ(check_text_layer(page, dir / "txt_scans/page.tif"), "");
}

TEST(Program, LeadingDotSlashNamesThePagesOwnFolder) {
  // As find -execdir passes pages: the layers go beside the page.
  for (const char *arg : {"./page.tif", ".//page.tif", "././page.tif"}) {
    TempDir dir;
    const Image page = page_of(3);
    write(dir / "page.tif", page);
    const Exit r = splitlayers(dir, {arg});
    EXPECT_EQ(r.status, 0) << arg << ": " << r.err;
    EXPECT_EQ(r.err, "") << arg;
    EXPECT_EQ(dir.entries(), (Names{"page.tif", "pic_page.tif", "txt_page.tif"})) << arg;
    EXPECT_EQ(check_text_layer(page, dir / "txt_page.tif"), "") << arg;
    EXPECT_EQ(check_picture_layer(page, dir / "pic_page.tif"), "") << arg;
  }
  // Messages name the page as it was given.
  TempDir dir;
  const Exit missing = splitlayers(dir, {"./missing.tif"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "splitlayers: ./missing.tif: cannot read: No such file or directory\n");
}

// --help, -h and --version print to stdout, exit 0 and create nothing, but only when they are the
// sole argument and no file has that name.
TEST(Program, HelpAndVersionUnlessAFileHasThatName) {
  struct Case {
    const char *arg;
    const char *first_line;
  };
  const Case cases[] = {{"--help", "usage: splitlayers [--into DIR] PAGE"},
                        {"-h", "usage: splitlayers [--into DIR] PAGE"},
                        {"--version", "splitlayers " BRELLUM_PROJECT_VERSION "\n"}};
  for (const Case &c : cases) {
    TempDir dir;
    const Exit asked = splitlayers(dir, {c.arg});
    EXPECT_EQ(asked.status, 0) << c.arg;
    EXPECT_EQ(asked.out.rfind(c.first_line, 0), 0u) << c.arg << ": " << asked.out;
    EXPECT_EQ(asked.err, "") << c.arg;
    // An empty listing: asking for help or the version writes no file.
    EXPECT_EQ(dir.entries(), Names{}) << c.arg;

    // A page of that name is a page like any other.
    const Image page = page_of(1);
    write(dir / c.arg, page);
    // Once a file with that name exists, the same argument is split like any other page, with
    // nothing on stdout.
    const Exit split = splitlayers(dir, {c.arg});
    EXPECT_EQ(split.status, 0) << c.arg << ": " << split.err;
    EXPECT_EQ(split.out, "") << c.arg;
    EXPECT_EQ(check_text_layer(page, dir / (std::string("txt_") + c.arg)), "") << c.arg;
    EXPECT_EQ(check_picture_layer(page, dir / (std::string("pic_") + c.arg)), "") << c.arg;
  }
  // With another argument they are page names: not exactly one page is usage.
  TempDir dir;
  // Alongside another argument, --help is just a page name, so two pages are usage: status 2 and
  // no help on stdout.
  const Exit two = splitlayers(dir, {"--help", "page.tif"});
  EXPECT_EQ(two.status, 2);
  EXPECT_EQ(two.out, "");
}

// For a two-page file only the first page is split. The note counts the one page left out, and the
// status stays 0.
TEST(Program, MultiPageNotesThePagesLeftOut) {
  TempDir dir;
  const Image first = page_of(3, 5);
  write(dir / "book.tif", {first, page_of(3, 6)});
  const Exit r = splitlayers(dir, {"book.tif"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "splitlayers: book.tif: split the first page only; 1 further page was left out\n");
  EXPECT_EQ(check_picture_layer(first, dir / "pic_book.tif"), "");
}

TEST(Program, OutOfMemoryNeverWritesHalfASplit) {
  TempDir dir;
  const Image page = page_of(3);
  write(dir / "page.tif", page);
  // The failing build, told by the environment variable to fail on the text layer, reports a lack
  // of memory and exits 1. Neither layer is left, not even the picture.
  const Exit no_text =
      run({FAILING_SPLITLAYERS, "page.tif"}, dir.path(), {"BRELLUM_TEST_FAIL=text-layer"});
  EXPECT_EQ(no_text.status, 1);
  EXPECT_EQ(no_text.err,
            "splitlayers: page.tif: nothing written: not enough memory to make the text layer\n");
  EXPECT_EQ(dir.entries(), Names{"page.tif"});

  // The same build splits normally when nothing fails.
  EXPECT_EQ(run({FAILING_SPLITLAYERS, "page.tif"}, dir.path()).status, 0);
  EXPECT_EQ(check_text_layer(page, dir / "txt_page.tif"), "");
}
