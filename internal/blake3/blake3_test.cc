/*
 * Checks the BLAKE3 hasher against fixed expected outputs, against the b3sum program run through a
 * shell, and its two vector kernels against each other. Input comes from Pattern or a small
 * generator, goes into a Hasher whole or through Fed in pieces, and comes back through XofHex as
 * hex text to compare. The fixed vectors are short enough that their chunks are hashed one at a
 * time, so the wide kernels are reached by the b3sum and lane tests. Those two skip themselves
 * when the program or the processor feature they need is absent.
 */
#include "internal/blake3/blake3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/blake3/kernel.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::blake3 {
namespace {

using fsutil::testing::TestDir;

// The published vectors: input of `len` bytes i % 251, 131 bytes of
// extendable output in each mode.
struct Vector {
  size_t len;
  // The expected outputs are 262 lower-case hex digits, two for each of 131 bytes. That length
  // takes three root compressions (64 + 64 + 3 bytes), so both the output block counter and a
  // cut-off last block are exercised.
  const char* hash;
  const char* keyed;
  const char* derive;
};
// Must hold exactly 32 characters, the size of Key; the terminating NUL is left out when the test
// copies it.
constexpr char kVectorKey[] = "whats the Elvish word for friend";
constexpr char kVectorContext[] = "BLAKE3 2019-12-27 16:29:52 test vectors context";
// The lengths sit on and around chunk edges. The longest, 7169, is 7 chunks and one byte: Update
// takes runs of 4, 2 and 1 chunks and keeps the last byte as the final chunk. No run reaches the 8
// chunks the narrow kernel needs.
const Vector kVectors[] = {
    {0,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26b18171a2f22a4b94822c701f107153dba24918c4bae4d2945c20ece13387627d3b73cbf97b797d5e59948c7ef788f54372df45e45e4293c7dc18c1d41144a9758be58960856be1eabbe22c2653190de560ca3b2ac4aa692a9210694254c371e851bc8f",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfcf3e6842f13bddd573c098c3f17361f1f206b8cad9d088aa4a3f746752c6b0ce6a83b0da81d59649257cdf8eb3e9f7d4998e41021fac119deefb896224ac99f860011f73609e6e0e4540f93b273e56547dfd3aa1a035ba6689d89a0"},
    {1,
     "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a5ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329886ba42f07fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da786545e5",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b6568c0490609413006fbd428eb3fd14e7756d90f73a4725fad147f7bf70fd61c4e0cf7074885e92b0e3f125978b4154986d4fb202a3f331a3fb6cf349a3a70e49990f98fe4289761c8602c4e6ab1138d31d3b62218078b2f3ba9a88e1d08d0dd4cea11",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c5827b91bf889b6b97c5477f535361caefca0b5d8c4746441c57617111933158950670f9aa8a05d791daae10ac683cbef8faf897c84e6114a59d2173c3f417023a35d6983f2c7dfa57e7fc559ad751dbfb9ffab39c2ef8c4aafebc9ae973a64f0c76551"},
    {1023,
     "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a182d27a591b05592b15607500e1e8dd56bc6c7fc063715b7a1d737df5bad3339c56778957d870eb9717b57ea3d9fb68d1b55127bba6a906a4a24bbd5acb2d123a37b28f9e9a81bbaae360d58f85e5fc9d75f7c370a0cc09b6522d9c8d822f2f28f485",
     "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e890316d2e6d8b8c25b0a5b2180f94fb1a158ef508c3cde45e2966bd796a696d3e13efd86259d756387d9becf5c8bf1ce2192b87025152907b6d8cc33d17826d8b7b9bc97e38c3c85108ef09f013e01c229c20a83d9e8efac5b37470da28575fd755a10",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea59c413264404661e9e4d955409dfe4ad3aa487871bcd454ed12abfe2c2b1eb7757588cf6cb18d2eccad49e018c0d0fec323bec82bf1644c6325717d13ea712e6840d3e6e730d35553f59eff5377a9c350bcc1556694b924b858f329c44ee64b884ef00d"},
    {1024,
     "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b95d8fcec83a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c2075ab8ab204c0086bb22b7c93d465efc57f8d917f0b385c6df265e77003b85102967486ed57db5c5ca170ba441427ed9afa684e",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4a78bc838c72852d4f49c864acb7adafe2478e824afe51c8919d06168414c265f298a8094b1ad813a9b8614acabac321f24ce61c5a5346eb519520d38ecc43e89b5000236df0597243e4d2493fd626730e2ba17ac4d8824d09d1a4a8f57b8227778e2de",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a6896843027066c23b601d3ddfb391e90d5c8eccdef4ae2a264bce9e612ba15e2bc9d654af1481b2e75dbabe615974f1070bba84d56853265a34330b4766f8e75edd1f4a1650476c10802f22b64bd3919d246ba20a17558bc51c199efdec67e80a227251808d8ce5bad"},
    {1025,
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69362396b77fdc0d2634a552970843722066c3c15902ae5097e00ff53f1e116f1cd5352720113a837ab2452cafbde4d54085d9cf5d21ca613071551b25d52e69d6c81123872b6f19cd3bc1333edf0c52b94de23ba772cf82636cff4542540a7738d5b930",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb5d31013a167509e9066273ab6e2123bc835b408b067d88f96addb550d96b6852dad38e320b9d940f86db74d398c770f462118b35d2724efa13da97194491d96dd37c3c09cbef665953f2ee85ec83d88b88d11547a6f911c8217cca46defa2751e7f3ad"},
    {2048,
     "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a9a60bf80001410ec9eea6698cd537939fad4749edd484cb541aced55cd9bf54764d063f23f6f1e32e12958ba5cfeb1bf618ad094266d4fc3c968c2088f677454c288c67ba0dba337b9d91c7e1ba586dc9a5bc2d5e90c14f53a8863ac75655461cea8f9",
     "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd10173b961cd574288194b23ece278c330fbb8585485e74967f31352a8183aa782b2b22f26cdcadb61eed1a5bc144b8198fbb0c13abbf8e3192c145d0a5c21633b0ef86054f42809df823389ee40811a5910dcbd1018af31c3b43aa55201ed4edaac74fe",
     "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23e2c11a1ebffcea4d80447867b61badb1383d842d4e79645d48dd82ccba290769caa7af8eaa1bd78a2a5e6e94fbdab78d9c7b74e894879f6a515257ccf6f95056f4e25390f24f6b35ffbb74b766202569b1d797f2d4bd9d17524c720107f985f4ddc583"},
    {2049,
     "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d74103403822a2e0bc1eb193e7aecc9643a76b7bbc0c9f9c52e8783aae98764ca468962b5c2ec92f0c74eb5448d519713e09413719431c802f948dd5d90425a4ecdadece9eb178d80f26efccae630734dff63340285adec2aed3b51073ad3",
     "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5f9a88abfefdfa1e00b418971f2b39c64ca621e8eb37fceac57fd0c8fc8e117d43b81447be22d5d8186f8f5919ba6bcc6846bd7d50726c06d245672c2ad4f61702c646499ee1173daa061ffe15bf45a631e2946d616a4c345822f1151284712f76b2b0e",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf27316d8e9e79081a80b046b60f6a263616f33ca464bd78d79fa18200d06c7fc9bffd808cc4755277a7d5e09da0f29ed150f6537ea9bed946227ff184cc66a72a5f8c1e4bd8b04e81cf40fe6dc4427ad5678311a61f4ffc39d195589bdbc670f63ae70f4b6"},
    {3073,
     "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd39a27ae3b79d68d89da9bf25bc27139ae65a324918a5f9b7828181e52cf373c84f35b639b7fccbb985b6f2fa56aea0c18f531203497b8bbd3a07ceb5926f1cab74d14bd66486d9a91eba99059a98bd1cd25876b2af5a76c3e9eed554ed72ea952b603bf",
     "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a96d6da3fe985054d3478865be9a092250839a697bbda74e279e8a9e69f0025e4cfddd6cfb434b1cd9543aaf97c635d1b451a4386041e4bb100f5e45407cbbc24fa53ea2de3536ccb329e4eb9466ec37093a42cf62b82903c696a93a50b702c80f3c3c5",
     "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081576288e552647a9d86481c2cae75c2dd4e7c5195fb9ada1ef50e9c5098c249d743929191441301c69e1f48505a4305ec1778450ee48b8e69dc23a25960fe33070ea549119599760a8a2d28aeca06b8c5e9ba58bc19e11fe57b6ee98aa44b2a8e6b14a5"},
    {4097,
     "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb99505f91b0b5600a11251652eacfa9497b31cd3c409ce2e45cfe6c0a016967316c426bd26f619eab5d70af9a418b845c608840390f361630bd497b1ab44019316357c61dbe091ce72fc16dc340ac3d6e009e050b3adac4b5b2c92e722cffdc46501531956",
     "00df940cd36bb9fa7cbbc3556744e0dbc8191401afe70520ba292ee3ca80abbc606db4976cfdd266ae0abf667d9481831ff12e0caa268e7d3e57260c0824115a54ce595ccc897786d9dcbf495599cfd90157186a46ec800a6763f1c59e36197e9939e900809f7077c102f888caaf864b253bc41eea812656d46742e4ea42769f89b83f",
     "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8a897f66a400fed9198fd61dd2d58d382458e64e100128075fc54b860934e8de2e84170734b06e1d212a117100820dbc48292d148afa50567b8b84b1ec336ae10d40c8c975a624996e12de31abbe135d9d159375739c333798a80c64ae895e51e22f3ad"},
    {7169,
     "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e781798a8b20534be1ca9eb2ae2df3fae2ea60e48c6fb0b850b1385b5de0fe460dbe9d9f9b0d8db4435da75c601156df9d047f4ede008732eb17adc05d96180f8a73548522840779e6062d643b79478a6e8dbce68927f36ebf676ffa7d72d5f68f050b119c8",
     "ed9b1a922c046fdb3d423ae34e143b05ca1bf28b710432857bf738bcedbfa5113c9e28d72fcbfc020814ce3f5d4fc867f01c8f5b6caf305b3ea8a8ba2da3ab69fabcb438f19ff11f5378ad4484d75c478de425fb8e6ee809b54eec9bdb184315dc856617c09f5340451bf42fd3270a7b0b6566169f242e533777604c118a6358250f54",
     "554b0a5efea9ef183f2f9b931b7497995d9eb26f5c5c6dad2b97d62fc5ac31d99b20652c016d88ba2a611bbd761668d5eda3e568e940faae24b0d9991c3bd25a65f770b89fdcadabcb3d1a9c1cb63e69721cacf1ae69fefdcef1e3ef41bc5312ccc17222199e47a26552c6adc460cf47a72319cb5039369d0060eaea59d6c65130f1dd"},
};

// 251 is prime and does not divide the block or chunk size, so neighbouring chunks differ: chunk 0
// starts with byte 0, chunk 1 with 1024 % 251 = 20. Chunks mixed up in the tree would therefore
// change the result.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// FinalizeXof is const, so the same hasher can be read here and then finalized or fed again.
std::string XofHex(const Hasher& h, size_t n) {
  std::vector<uint8_t> out(n);
  h.FinalizeXof(out);
  return encoding::HexEncode(out);
}

TEST(Blake3, PublishedVectorsInEveryMode) {
  Key key;
  std::copy_n(kVectorKey, 32, key.begin());
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.len);
    auto in = Pattern(v.len);
    // DeriveKey hashes the context string first and uses that digest as the key; the input fed
    // below is the key material.
    Hasher plain, keyed = Hasher::Keyed(key), derive = Hasher::DeriveKey(kVectorContext);
    plain.Update(in);
    keyed.Update(in);
    derive.Update(in);
    EXPECT_EQ(XofHex(plain, 131), v.hash);
    EXPECT_EQ(XofHex(keyed, 131), v.keyed);
    EXPECT_EQ(XofHex(derive, 131), v.derive);
    // The digest is the start of the extendable output, so its 64 hex digits must equal the first
    // 64 of the longer string. The one-shot Hash has to agree as well.
    EXPECT_EQ(Hex(plain.Finalize()), std::string(v.hash).substr(0, 64));
    EXPECT_EQ(Hex(Hash(in)), std::string(v.hash).substr(0, 64));
  }
}

// Returns what the command writes to standard output, with trailing newlines and spaces removed so
// that it compares equal to bare hex. The exit status is dropped and a failed popen gives an empty
// string, so callers judge success by the text.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Feeds `in` in pieces whose sizes cycle through `pieces`.
Hasher Fed(const std::vector<uint8_t>& in, const std::vector<size_t>& pieces) {
  Hasher h;
  size_t off = 0;
  // The loop ends only when the pieces add up to the input, so `pieces` must not be empty and must
  // hold a nonzero size. Empty input makes no Update call at all and returns a fresh hasher.
  for (size_t i = 0; off < in.size(); i++) {
    size_t n = std::min(pieces[i % pieces.size()], in.size() - off);
    h.Update(std::span(in).subspan(off, n));
    off += n;
  }
  return h;
}

// Sizes around block, chunk, and subtree edges (the vector kernels take 8
// and 16 chunks, subtrees reach 64) and around the 4 MiB transfer chunk,
// each checked against b3sum whole and fed in awkward pieces.
TEST(Blake3, MatchesB3sumAcrossTreeEdges) {
  if (Shell("command -v b3sum").empty()) GTEST_SKIP() << "b3sum is not installed";
  const size_t K = 1024;
  // Update keeps the last chunk back, so a run of n chunks needs at least one byte more. Given
  // whole, 8 * K yields runs of 4, 2 and 1 chunks, while 8 * K + 1 yields one run of 8; likewise
  // 64 * K + 1 is the smallest size here that yields a full 64-chunk subtree.
  const std::vector<size_t> sizes = {0,         1,          63,         64,         65,          1023,
                                     1024,      1025,       2047,       2048,       2049,        3 * K + 1,
                                     8 * K - 1, 8 * K,      8 * K + 1,  9 * K + 1,  16 * K - 1,  16 * K,
                                     16 * K + 1, 17 * K,    31744,      64 * K,     64 * K + 1,  65 * K + 7,
                                     102400,    1 << 20,    (1 << 20) + 1, 3 * (1 << 20) + 517, (4 << 20) + 1};
  TestDir dir;
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> in(n);
    // Seeding from the size makes each input the same on every run. The top byte of the state is
    // used because the low byte of such a generator repeats every 256 steps, which would make all
    // 1 KiB chunks identical.
    uint32_t x = static_cast<uint32_t>(n) * 2654435761u + 1;
    for (auto& b : in) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    std::string path = dir / "in.bin";
    fsutil::testing::WriteFile(path, std::string(in.begin(), in.end()));
    std::string want = Shell("b3sum --no-names --length 131 " + path);
    // Stops the test if b3sum failed or printed something else, before substr and the comparisons
    // use the text.
    ASSERT_EQ(want.size(), 262u);
    EXPECT_EQ(Hex(Hash(in)), want.substr(0, 64));
    // Pieces no longer than a chunk never enter the subtree path, so this goes through the chunk
    // buffer and the lazy stack merging alone.
    EXPECT_EQ(XofHex(Fed(in, {1023}), 131), want);
    // Leaves the stream off a chunk edge before a long piece. On inputs long enough, the third
    // piece first fills chunk 1, then starts at counter 2, where alignment limits the runs to 2,
    // 4, 8, 16 and 32 chunks, then 1.
    EXPECT_EQ(XofHex(Fed(in, {1025, 1, 64 * K + 3}), 131), want);
    EXPECT_EQ(XofHex(Fed(in, {7, 4096, 17 * K}), 131), want);
    // One Update call per byte is kept to the small sizes, as the largest would need over four
    // million calls.
    if (n <= 4 * K) {
      EXPECT_EQ(XofHex(Fed(in, {1}), 131), want);
    }
  }
}

TEST(Blake3, FinalizeLeavesTheStreamOpenAndResetStartsOver) {
  auto in = Pattern(5000);
  Hasher h;
  // 3000 bytes leave a two-chunk subtree on the stack and 952 bytes in the open chunk. Finalize
  // must fold these in local copies, or the digest after the remaining 2000 bytes would be wrong.
  h.Update(std::span(in).first(3000));
  EXPECT_EQ(h.Finalize(), Hash(std::span(in).first(3000)));
  h.Update(std::span(in).subspan(3000));
  EXPECT_EQ(h.Finalize(), Hash(in));
  h.Reset();
  // The digest of empty input, as in the first vector. A stack entry or chunk counter surviving
  // Reset would change it.
  EXPECT_EQ(Hex(h.Finalize()), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// The two vector kernels against each other at a chunk counter that crosses
// 2^32 inside the batch, where the high counter word matters (the b3sum
// comparisons above reach both kernels only at small counters).
#if defined(__x86_64__)
TEST(Blake3, LaneKernelsAgree) {
  std::string_view k = Kernel();
  // The kernels are called directly below, without the choice made in HashMany, so this check has
  // to come first: AVX2 code on a processor without it would die on an illegal instruction.
  if (k == "portable") GTEST_SKIP() << "this processor has no AVX2";
  auto in = Pattern(16 * kChunkLen);
  const auto& iv = detail::kIV;
  // Lanes 0 to 2 get counters just below 2^32 and lanes 3 to 15 get 2^32 and up, so the carry into
  // the high word falls within the first eight lanes.
  const uint64_t counter = (uint64_t{1} << 32) - 3;
  std::vector<uint8_t> narrow(16 * 32), wide(16 * 32);
  detail::HashMany8Avx2(in.data(), kChunkLen, 16, iv.data(), counter, true, 0, detail::kChunkStart,
                        detail::kChunkEnd, narrow.data());
  // Input, counter and output all advance by eight chunks together, as in HashMany, so that two
  // narrow calls cover the same 16 chunks as one wide call.
  detail::HashMany8Avx2(in.data() + 8 * kChunkLen, kChunkLen, 16, iv.data(), counter + 8, true, 0,
                        detail::kChunkStart, detail::kChunkEnd, narrow.data() + 8 * 32);
  if (k != "avx512") GTEST_SKIP() << "this processor has no AVX-512 to compare with";
  {
    detail::HashMany16Avx512(in.data(), kChunkLen, 16, iv.data(), counter, true, 0, detail::kChunkStart,
                             detail::kChunkEnd, wide.data());
    // Compares all 16 chaining values, 32 bytes each, in lane order, so a swapped lane shows up as
    // well as a wrong value.
    EXPECT_EQ(wide, narrow);
  }
}
#endif

}  // namespace
}  // namespace kivo::blake3
