// The JSON form of the build manifest.
#include <jansson.h>

#include <memory>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"

namespace zyr {
namespace {

struct SJsonRelease {
  void operator()(json_t* pJson) const { json_decref(pJson); }
};

[[noreturn]] void ThrowWithDetail(SErrorEvent error, const char* pszUrl) {
  SetErrorDetail(error, pszUrl);
  throw error;
}

enum class EJsonKind { kInteger, kString };

// The member pszKey of the element, which must be of kind eKind; pszShownName is how the messages
// call the key. An absent optional member gives nullptr.
const json_t* RequireMember(const json_t* pElement, const char* pszKey, const char* pszShownName,
                            EJsonKind eKind, size_t nIndex, const char* pszUrl,
                            bool bOptional = false) {
  const json_t* pValue = json_object_get(pElement, pszKey);
  if (pValue == nullptr) {
    if (bOptional) return nullptr;
    ThrowWithDetail(MakeErrorEvent(ERROR_JSON, "Meta data is corrupted - no \"%s\" inside entry %zu",
                                   pszShownName, nIndex), pszUrl);
  }
  const bool bInteger = eKind == EJsonKind::kInteger;
  if (bInteger ? !json_is_integer(pValue) : !json_is_string(pValue))
    ThrowWithDetail(MakeErrorEvent(ERROR_JSON, "Meta data is corrupted - \"%s\" inside entry %zu is not %s",
                                   pszShownName, nIndex, bInteger ? "an integer" : "an string"),
                    pszUrl);
  return pValue;
}

json_int_t RequireInteger(const json_t* pElement, const char* pszKey, size_t nIndex,
                          const char* pszUrl) {
  return json_integer_value(
      RequireMember(pElement, pszKey, pszKey, EJsonKind::kInteger, nIndex, pszUrl));
}

const json_t* RequireString(const json_t* pElement, const char* pszKey, const char* pszShownName,
                            size_t nIndex, const char* pszUrl) {
  return RequireMember(pElement, pszKey, pszShownName, EJsonKind::kString, nIndex, pszUrl);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads two digits per byte, most significant first, until nBytes bytes are filled or a pair is
// not two hex digits. Returns the number of bytes filled; digits after them are ignored.
size_t DecodeHex(const char* pText, size_t nTextLength, uint8_t* pOut, size_t nBytes) {
  size_t nFilled = 0;
  for (; nFilled < nBytes && 2 * nFilled + 1 < nTextLength; ++nFilled) {
    const int nHigh = HexDigitValue(pText[2 * nFilled]);
    const int nLow = HexDigitValue(pText[2 * nFilled + 1]);
    if (nHigh < 0 || nLow < 0) break;
    pOut[nFilled] = static_cast<uint8_t>((nHigh << 4) | nLow);
  }
  return nFilled;
}

void DecodeDigest(const json_t* pText, const char* pszKey, uint8_t* pOut, size_t nBytes,
                  size_t nIndex, const char* pszUrl) {
  if (DecodeHex(json_string_value(pText), json_string_length(pText), pOut, nBytes) < nBytes)
    ThrowWithDetail(MakeErrorEvent(ERROR_JSON,
                                   "Meta data is corrupted - \"%s\" inside entry %zu is shorter than %zu bytes",
                                   pszKey, nIndex, nBytes), pszUrl);
}

// How a record is named in messages: entry nIndex ("<name>").
std::string EntryReference(size_t nIndex, const json_t* pName) {
  return "entry " + std::to_string(nIndex) + " (\"" +
         ShownName(json_string_value(pName), json_string_length(pName)) + "\")";
}

[[noreturn]] void ThrowRecordProblem(const char* pszField, size_t nIndex, const json_t* pName,
                                     const char* pszProblem, const char* pszUrl) {
  ThrowWithDetail(MakeErrorEvent(ERROR_JSON, "Meta data is corrupted - \"%s\" inside %s %s",
                                 pszField, EntryReference(nIndex, pName).c_str(), pszProblem),
                  pszUrl);
}

// Handles already in the list, indexed by handle; handles are dense, so this stays small.
class CHandleSet {
 public:
  bool Insert(uint32_t nHandle) {
    if (nHandle >= m_arrSeen.size())
      m_arrSeen.resize(std::max<size_t>(size_t(nHandle) + 1, 2 * m_arrSeen.size()));
    if (m_arrSeen[nHandle]) return false;
    m_arrSeen[nHandle] = true;
    return true;
  }

 private:
  std::vector<bool> m_arrSeen;
};

}  // namespace

void CFileHashList::LoadFromJson(const char* pBytes, size_t nLength, const char* pszUrl,
                                 IStageListener& listener) {
  json_error_t parseError;
  const std::unique_ptr<json_t, SJsonRelease> pRoot(json_loadb(pBytes, nLength, 0, &parseError));
  if (!pRoot)
    ThrowWithDetail(MakeErrorEvent(ERROR_JSON, "Meta data is corrupted - %s", parseError.text),
                    pszUrl);
  if (!json_is_array(pRoot.get()))
    ThrowWithDetail(MakeErrorEvent(ERROR_JSON, "Meta data is corrupted - Outer container must contain be an array"),
                    pszUrl);

  const size_t nElements = json_array_size(pRoot.get());
  CHandleSet seen;
  for (const SFileHashListItem& item : m_arrItems) seen.Insert(item.key.nHandle);
  // The letter case of the volume is not known here: CheckLooseFilesForInstallation asks again.
  CLooseNameClashes looseNames(false);
  SStageEvent progress;
  progress.nEventId = STAGE_EVENT_METADATA_PARSING;
  progress.nWords[0] = nElements;

  try {
    for (size_t i = 0; i < nElements; ++i) {
      const json_t* pElement = json_array_get(pRoot.get(), i);
      if (!json_is_object(pElement))
        ThrowWithDetail(MakeErrorEvent(ERROR_JSON, "Meta data is corrupted - Each entry must be an object"),
                        pszUrl);
      SFileHashEntry record{};
      // Checked in this order: the first missing or mistyped key names the failure.
      record.crc32 = static_cast<uint32_t>(RequireInteger(pElement, "crc32", i, pszUrl));
      record.compression_method =
          static_cast<uint16_t>(RequireInteger(pElement, "compression_method", i, pszUrl));
      record.compressed_size =
          static_cast<uint64_t>(RequireInteger(pElement, "compressed_size", i, pszUrl));
      record.uncompressed_size =
          static_cast<uint64_t>(RequireInteger(pElement, "uncompressed_size", i, pszUrl));
      record.last_mod_file_time =
          static_cast<uint16_t>(RequireInteger(pElement, "last_mod_file_time", i, pszUrl));
      record.last_mod_file_date =
          static_cast<uint16_t>(RequireInteger(pElement, "last_mod_file_date", i, pszUrl));
      record.encryption = static_cast<uint16_t>(RequireInteger(pElement, "encryption", i, pszUrl));
      const json_t* pSha256 = RequireString(pElement, "sha256", "sha256", i, pszUrl);
      const json_t* pSignature = RequireString(pElement, "signature", "signature", i, pszUrl);
      const json_t* pFileName = RequireString(pElement, "file_name", "filename", i, pszUrl);
      if (const json_t* pLoose = RequireMember(pElement, "loose_file", "loose_file",
                                               EJsonKind::kInteger, i, pszUrl, true))
        record.loose_file = json_integer_value(pLoose) != 0 ? 1 : 0;
      DecodeDigest(pSha256, "sha256", record.sha256, file_hash_entry::kSha256Size, i, pszUrl);
      DecodeDigest(pSignature, "signature", record.signature, file_hash_entry::kSignatureSize, i,
                   pszUrl);

      const char* pszName = json_string_value(pFileName);
      const size_t nNameLength = json_string_length(pFileName);
      if (nNameLength > ZYRInplaceTrie::kMaxKeyLength)
        ThrowWithDetail(MakeErrorEvent(ERROR_JSON,
                                       "Meta data is corrupted - \"filename\" inside entry %zu is too long",
                                       i), pszUrl);
      // Records no installation can hold are refused before anything is written: loose names
      // that would reach outside the installation directory, forge list lines, hit the archive
      // or not fit the system, archive names no local record can hold, impossible sizes.
      const char* pszNameProblem = record.loose_file != 0 ? LooseFileNameProblem(pszName, nNameLength)
                                                          : ArchiveEntryNameProblem(nNameLength);
      if (pszNameProblem != nullptr) ThrowRecordProblem("filename", i, pFileName, pszNameProblem, pszUrl);
      const SRecordFieldProblem field = RecordFieldProblem(record, nNameLength);
      if (field.pszField != nullptr)
        ThrowRecordProblem(field.pszField, i, pFileName, field.pszText, pszUrl);
      const SFileName key = MakeFileName(pszName, nNameLength);
      if (!seen.Insert(key.nHandle)) continue;  // the first occurrence of a path wins
      if (record.loose_file != 0) {
        size_t nEarlier = 0;
        if (const char* pszHow = looseNames.Add(pszName, nNameLength, i, nEarlier)) {
          const json_t* pEarlier = json_array_get(pRoot.get(), nEarlier);
          const std::string sHow = std::string(pszHow) + " " +
              EntryReference(nEarlier, json_object_get(pEarlier, "file_name"));
          ThrowRecordProblem("filename", i, pFileName, sHow.c_str(), pszUrl);
        }
      }
      Append(key, record);
      progress.nWords[1] = i;
      listener.NotifyThrottled(progress);
    }
  } catch (...) {
    // The items appended so far stay, but in order, as after every other operation.
    Sort();
    throw;
  }
  Sort();
}

}  // namespace zyr
