// SHA-256 of several independent messages at once. One message is bound by the latency of the
// processor's round instruction; interleaving the rounds of up to four messages in one thread
// fills the gaps, so a thread that checks several entries side by side hashes them faster
// together than one after another.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyr {

// The running state of one SHA-256 message. arrH holds the working words H0..H7 in the
// standard's order (the kernels rearrange them for the instructions and back); nLength counts
// every byte fed so far; arrBlock holds the nBlock bytes (0..63) of a block not yet complete.
struct SSha256State {
  uint32_t arrH[8];
  uint64_t nLength;
  uint8_t arrBlock[64];
  uint32_t nBlock;
};

constexpr size_t kSha256MaxLanes = 4;

// Which compression code a call runs: kBest takes the SHA instructions where the processor has
// them (checked once, at run time) and the portable C code elsewhere; kPortable runs the C code
// on any machine, so that both can be compared on one.
enum class ESha256Code { kBest, kPortable };

void Sha256Begin(SSha256State& state);

// Feeds each of nLanes messages (1..kSha256MaxLanes, distinct states) its next piece: nLengths[i]
// bytes at ppData[i], any length (0 too) and any alignment. Any split of a message into calls, and
// any grouping of messages into lanes, gives the same digests.
void Sha256UpdateLanes(SSha256State* const* ppStates, const uint8_t* const* ppData,
                       const size_t* pnLengths, size_t nLanes, ESha256Code eCode = ESha256Code::kBest);
// One lane.
void Sha256Update(SSha256State& state, const uint8_t* pData, size_t nLength,
                  ESha256Code eCode = ESha256Code::kBest);
// Writes the digest of everything fed since Sha256Begin, then begins a new message in state.
void Sha256Finish(SSha256State& state, uint8_t (&arrDigest)[32], ESha256Code eCode = ESha256Code::kBest);

// True where the SHA instructions are there, so that lanes pay. Callers that hash one message at
// a time should keep using platform::CSha256.
bool Sha256HasLanes();

}  // namespace zyr
