// birdtool: writes a BIRD firmware file from command-line arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BirdBuilder.h"

using birdtest::Bytes;

namespace {

// Printed by -h. "block i uses N+i" matches run, which gives each loader or firmware block seed
// plus its position among all blocks.
const char* USAGE =
    "usage: birdtool -o FILE [options]\n"
    "Writes a BIRD firmware file: a descriptor block, optional serial-offset and\n"
    "entry-address blocks, then loader and firmware blocks in the order given.\n"
    "\n"
    "  -o, --output FILE        file to write (required)\n"
    "  --serial HEX             descriptor serial number, e.g. 40F5849A (default 0)\n"
    "  --model NAME             descriptor model name (default Saffiron)\n"
    "  --build N                descriptor build number (default 1)\n"
    "  --version TEXT           descriptor version (default 1.0.0)\n"
    "  --no-descriptor          write no descriptor block\n"
    "  --loader ADDR[/FLAGS]:SOURCE\n"
    "                           add a loader block placed at ADDR\n"
    "  --firmware ADDR[/FLAGS]:SOURCE\n"
    "                           add a firmware block placed at ADDR; FLAGS 0..7\n"
    "      SOURCE is a file name, random:SIZE (pseudo-random bytes) or zero:SIZE.\n"
    "  --serial-offsets SERIAL_ADDR:STRING_ADDR\n"
    "                           add the serial-number offsets block: where the\n"
    "                           serial word and the USB serial string live in the\n"
    "                           firmware image (0 = absent)\n"
    "  --entry ADDR             add an entry-address block (i.MX recovery start)\n"
    "  --scramble W0:W1:W2:W3   scramble firmware images for a chip whose\n"
    "                           fingerprint words are W0..W3 (hex), as LPC\n"
    "                           recovery images are\n"
    "  --seed N                 seed for random: data (default 1); block i uses N+i\n"
    "  -h, --help               this text\n"
    "Numbers take 0x for hex; SIZE may end in k (1024).\n"
    "Example:\n"
    "  birdtool -o 1234.bird --serial 40F5849A --build 1234 --version 2.12.3 \\\n"
    "    --loader 0x10000000:random:2k --firmware 0x4000:random:64k \\\n"
    "    --serial-offsets 0x4100:0x4200\n";

// Fail is thrown by parsing and writing steps. main catches it, prints its text with a usage hint
// and exits with 2.
struct Fail {
  std::string text;
};

// The whole text must parse: empty text, trailing characters, an errno range error and values
// above 32 bits all throw. With base 0, strtoull takes 0x as hex, a leading 0 as octal and
// anything else as decimal, so "0x4000" gives 16384 and "2k" throws here.
uint32_t number(const std::string& text, int base = 0) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, base);
  if (text.empty() || *end || errno || v > 0xFFFFFFFFull) throw Fail{"bad number: " + text};
  return uint32_t(v);
}

// A trailing k or K multiplies by 1024, so "2k" gives 2048. A bare "k" leaves empty text, which
// number rejects.
size_t size(std::string text) {
  size_t scale = 1;
  if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
    scale = 1024;
    text.pop_back();
  }
  return size_t(number(text)) * scale;
}

// rfind(prefix, 0) == 0 matches only at the start. random: data depends on the seed, zero: gives
// zero bytes, and any other text is a file name read whole in binary.
Bytes source(const std::string& text, uint32_t seed) {
  if (text.rfind("random:", 0) == 0) return birdtest::BirdBuilder::Random(size(text.substr(7)), seed);
  if (text.rfind("zero:", 0) == 0) return Bytes(size(text.substr(5)), 0);
  std::ifstream in(text, std::ios::binary);
  if (!in) throw Fail{"cannot read " + text};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ImageBlock {
  bool firmware;
  uint32_t address;
  uint8_t flags;
  Bytes image;
};

// The split is at the first colon, so the source may hold more colons, as in "random:2k".
// "0x4000/3:zero:16" gives address 0x4000, flags 3 and 16 zero bytes; flags above 7 are rejected.
ImageBlock imageBlock(bool firmware, const std::string& spec, uint32_t seed) {
  size_t colon = spec.find(':');
  if (colon == std::string::npos) throw Fail{"expected ADDR[/FLAGS]:SOURCE, got " + spec};
  std::string where = spec.substr(0, colon);
  uint8_t flags = 0;
  size_t slash = where.find('/');
  if (slash != std::string::npos) {
    uint32_t f = number(where.substr(slash + 1));
    if (f > 7) throw Fail{"flags must be 0..7: " + spec};
    flags = uint8_t(f);
    where.resize(slash);
  }
  return {firmware, number(where), flags, source(spec.substr(colon + 1), seed)};
}

// Empty parts are kept: "a::b" gives three parts and empty text gives one, so the part-count
// checks in run see them.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0, at;
  while ((at = text.find(sep, start)) != std::string::npos) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// All arguments are read before any block is built. The block specs are kept as text, so --seed
// and --scramble act on every block wherever they stand on the command line.
int run(int argc, char** argv) {
  std::string output, model = "Saffiron", version = "1.0.0";
  uint32_t serial = 0, build = 1, seed = 1;
  bool descriptor = true, haveOffsets = false, haveEntry = false, scramble = false;
  uint32_t offsets[2] = {0, 0}, entry = 0, key[4] = {0, 0, 0, 0};
  std::vector<std::pair<bool, std::string>> blockSpecs;

  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    // value consumes the next argument by advancing i, and throws when the option is the last
    // argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Fail{arg + " needs a value"};
      return argv[++i];
    };
    // Help returns at once; arguments after it are never checked and no file is written.
    if (arg == "-h" || arg == "--help") {
      fputs(USAGE, stdout);
      return 0;
    } else if (arg == "-o" || arg == "--output") {
      output = value();
    } else if (arg == "--serial") {
      // The serial is always read as hex, even without 0x, and the build is always read as
      // decimal.
      serial = number(value(), 16);
    } else if (arg == "--model") {
      model = value();
    } else if (arg == "--build") {
      build = number(value(), 10);
    } else if (arg == "--version") {
      version = value();
    } else if (arg == "--no-descriptor") {
      descriptor = false;
    } else if (arg == "--loader" || arg == "--firmware") {
      blockSpecs.push_back({arg == "--firmware", value()});
    } else if (arg == "--serial-offsets") {
      auto parts = split(value(), ':');
      if (parts.size() != 2) throw Fail{"expected SERIAL_ADDR:STRING_ADDR"};
      offsets[0] = number(parts[0]);
      offsets[1] = number(parts[1]);
      haveOffsets = true;
    } else if (arg == "--entry") {
      entry = number(value());
      haveEntry = true;
    } else if (arg == "--scramble") {
      auto parts = split(value(), ':');
      if (parts.size() != 4) throw Fail{"expected four fingerprint words W0:W1:W2:W3"};
      for (int w = 0; w < 4; w++) key[w] = number(parts[w], 16);
      scramble = true;
    } else if (arg == "--seed") {
      seed = number(value());
    } else {
      throw Fail{"unknown argument " + arg};
    }
  }
  if (output.empty()) throw Fail{"no output file (-o)"};

  birdtest::BirdBuilder b;
  // Calls go in a fixed order, descriptor, offsets, entry, then loader and firmware blocks in
  // command-line order, which is the file layout the usage text describes.
  if (descriptor) b.Descriptor(build, version, serial, model);
  if (haveOffsets) b.SerialOffsets(offsets[0], offsets[1]);
  if (haveEntry) b.EntryAddress(entry);
  // index counts loader and firmware blocks together, so block i gets seed+i.
  uint32_t index = 0;
  for (const auto& spec : blockSpecs) {
    ImageBlock block = imageBlock(spec.first, spec.second, seed + index++);
    if (!block.firmware) {
      b.Loader(block.address, block.image, block.flags);
    } else {
      // Only firmware images are scrambled; loader images are written unchanged.
      if (scramble) block.image = birdtest::BirdBuilder::Scramble(block.image, key);
      b.Firmware(block.address, block.image, block.flags);
    }
  }
  if (!b.Write(output)) throw Fail{"cannot write " + output};
  return 0;
}

}  // namespace

// Returns 0 on success or help and 2 on any Fail; exceptions other than Fail are not caught here.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Fail& f) {
    fprintf(stderr, "birdtool: %s\n(birdtool --help for usage)\n", f.text.c_str());
    return 2;
  }
}
