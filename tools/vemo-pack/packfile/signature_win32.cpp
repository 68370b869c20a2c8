// The signature check on the Windows crypto API: WinVerifyTrust computes
// the file's Authenticode digest with the algorithm the signature names,
// compares it and checks the PKCS#7 signature; the chain to a CA file is
// followed with CertGetCertificateChain. Both libraries come from the system
// directory, never from beside the tool.
//
// WinVerifyTrust's own verdict on the root is not taken: Wine answers 0 for
// a chain that ends in a root no one installed. The tool follows a chain
// only to the CA it is given, as on the host.
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <stdio.h>

#include <vector>

#include "os/win32_loading.h"
#include "packfile/signature.h"

namespace vp {

namespace {

struct Api {
  LONG(WINAPI* winVerifyTrust)(HWND, GUID*, LPVOID);
  CRYPT_PROVIDER_DATA*(WINAPI* provData)(HANDLE);
  CRYPT_PROVIDER_SGNR*(WINAPI* provSigner)(CRYPT_PROVIDER_DATA*, DWORD, BOOL, DWORD);
  DWORD(WINAPI* nameToStr)(DWORD, PCERT_NAME_BLOB, DWORD, LPSTR, DWORD);
  PCCRYPT_OID_INFO(WINAPI* findOid)(DWORD, void*, DWORD);
  BOOL(WINAPI* stringToBinary)(LPCSTR, DWORD, DWORD, BYTE*, DWORD*, DWORD*, DWORD*);
  HCERTSTORE(WINAPI* openStore)(LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD, const void*);
  BOOL(WINAPI* addEncoded)(HCERTSTORE, DWORD, const BYTE*, DWORD, DWORD, PCCERT_CONTEXT*);
  BOOL(WINAPI* addContext)(HCERTSTORE, PCCERT_CONTEXT, DWORD, PCCERT_CONTEXT*);
  BOOL(WINAPI* closeStore)(HCERTSTORE, DWORD);
  PCCERT_CONTEXT(WINAPI* enumStore)(HCERTSTORE, PCCERT_CONTEXT);
  BOOL(WINAPI* getChain)
  (HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE, PCERT_CHAIN_PARA, DWORD, LPVOID, PCCERT_CHAIN_CONTEXT*);
  void(WINAPI* freeChain)(PCCERT_CHAIN_CONTEXT);
  BOOL(WINAPI* compare)(DWORD, PCERT_INFO, PCERT_INFO);
  bool ok;
};

template <typename T>
void take(HMODULE library, const char* name, T& to, bool& ok) {
  to = library ? (T)(void*)GetProcAddress(library, name) : nullptr;
  ok = ok && to;
}

const Api& api() {
  static const Api a = [] {
    Api r{};
    r.ok = true;
    HMODULE trust = (HMODULE)LoadSystemLibrary("wintrust.dll");
    HMODULE crypt = (HMODULE)LoadSystemLibrary("crypt32.dll");
    take(trust, "WinVerifyTrust", r.winVerifyTrust, r.ok);
    take(trust, "WTHelperProvDataFromStateData", r.provData, r.ok);
    take(trust, "WTHelperGetProvSignerFromChain", r.provSigner, r.ok);
    take(crypt, "CertNameToStrA", r.nameToStr, r.ok);
    take(crypt, "CryptFindOIDInfo", r.findOid, r.ok);
    take(crypt, "CryptStringToBinaryA", r.stringToBinary, r.ok);
    take(crypt, "CertOpenStore", r.openStore, r.ok);
    take(crypt, "CertAddEncodedCertificateToStore", r.addEncoded, r.ok);
    take(crypt, "CertAddCertificateContextToStore", r.addContext, r.ok);
    take(crypt, "CertCloseStore", r.closeStore, r.ok);
    take(crypt, "CertEnumCertificatesInStore", r.enumStore, r.ok);
    take(crypt, "CertGetCertificateChain", r.getChain, r.ok);
    take(crypt, "CertFreeCertificateChain", r.freeChain, r.ok);
    take(crypt, "CertCompareCertificate", r.compare, r.ok);
    return r;
  }();
  return a;
}

std::string hex(LONG code) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lX", (unsigned long)code);
  return text;
}

std::string subjectOf(PCCERT_CONTEXT cert) {
  char name[1024] = "";
  api().nameToStr(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, name,
                  sizeof name);
  return name[0] ? name : "(no subject)";
}

std::string digestName(const char* oid) {
  PCCRYPT_OID_INFO info = api().findOid(CRYPT_OID_INFO_OID_KEY, (void*)oid, CRYPT_HASH_ALG_OID_GROUP_ID);
  if (!info || !info->pwszName) return oid;
  std::string name;
  for (const wchar_t* c = info->pwszName; *c; ++c) name += (char)toupper((unsigned char)*c);
  return name;
}

// The certificates of a PEM file, into `store`; how many.
int loadPem(const std::string& path, HCERTSTORE store) {
  std::string text, error;
  if (!ReadWholeFile(path, text, error)) return -1;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  int count = 0;
  for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
    size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    std::string block = text.substr(at, stop + end.size() - at);
    DWORD size = 0;
    if (!api().stringToBinary(block.c_str(), (DWORD)block.size(), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (api().stringToBinary(block.c_str(), (DWORD)block.size(), CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                             nullptr) &&
        api().addEncoded(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS, nullptr))
      ++count;
  }
  return count;
}

// The signer's chain, built with the CA file's certificates and the ones the
// signature carries, must end in a certificate of the file, be valid in
// every other respect, and allow code signing.
bool chainHolds(CRYPT_PROVIDER_SGNR* signer, const std::string& caFile, std::string& why) {
  const Api& a = api();
  HCERTSTORE ca = a.openStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  HCERTSTORE extra = a.openStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  bool held = false;
  int count = ca && extra ? loadPem(caFile, ca) : -1;
  if (count <= 0) {
    why = "the CA file " + caFile + " holds no PEM certificate that can be read";
  } else {
    for (PCCERT_CONTEXT c = nullptr; (c = a.enumStore(ca, c));) a.addContext(extra, c, CERT_STORE_ADD_ALWAYS, nullptr);
    for (DWORD i = 1; i < signer->csCertChain; ++i)
      a.addContext(extra, signer->pasCertChain[i].pCert, CERT_STORE_ADD_ALWAYS, nullptr);
    CERT_CHAIN_PARA para;
    ZeroMemory(&para, sizeof para);
    para.cbSize = sizeof para;
    LPSTR codeSigning = (LPSTR)szOID_PKIX_KP_CODE_SIGNING;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &codeSigning;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!a.getChain(nullptr, signer->pasCertChain[0].pCert, nullptr, extra, &para, 0, nullptr, &chain) || !chain ||
        !chain->cChain) {
      why = "the signer's chain cannot be built (error " + std::to_string(GetLastError()) + ")";
    } else {
      PCERT_SIMPLE_CHAIN simple = chain->rgpChain[0];
      PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
      bool fromFile = false;
      for (PCCERT_CONTEXT c = nullptr; !fromFile && (c = a.enumStore(ca, c));)
        fromFile = a.compare(X509_ASN_ENCODING, c->pCertInfo, root->pCertInfo) != 0;
      // The root is one the system does not know: that is the CA file's part.
      DWORD errors = simple->TrustStatus.dwErrorStatus &
                     ~(DWORD)(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                              CERT_TRUST_IS_OFFLINE_REVOCATION);
      if (!fromFile)
        why = "the signer's chain does not lead to a certificate of " + caFile + ": it ends at " + subjectOf(root);
      else if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
        why = "the signer's certificate names its uses, and code signing is not one of them";
      else if (errors)
        why = "the signer's chain does not lead to a certificate of " + caFile + ": its trust status is " +
              hex((LONG)errors);
      else
        held = true;
      a.freeChain(chain);
    }
  }
  if (extra) a.closeStore(extra, 0);
  if (ca) a.closeStore(ca, 0);
  return held;
}

}  // namespace

SignatureCheck CheckSignature(InputFile& file, const PeImage&, uint32_t, uint32_t, const std::string& caFile) {
  SignatureCheck check;
  const Api& a = api();
  if (!a.ok) {
    check.verdict = SignatureVerdict::notChecked;
    check.detail = "wintrust.dll or crypt32.dll cannot be loaded from the system directory";
    return check;
  }
  std::wstring path(MAX_PATH * 4, L'\0');
  int n = MultiByteToWideChar(CP_ACP, 0, file.Path().c_str(), -1, &path[0], (int)path.size());
  if (n <= 0) {
    check.detail = "the file's name cannot be handed to WinVerifyTrust";
    return check;
  }
  WINTRUST_FILE_INFO info;
  ZeroMemory(&info, sizeof info);
  info.cbStruct = sizeof info;
  info.pcwszFilePath = path.c_str();
  WINTRUST_DATA data;
  ZeroMemory(&data, sizeof data);
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG result = a.winVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
  CRYPT_PROVIDER_DATA* provider = data.hWVTStateData ? a.provData(data.hWVTStateData) : nullptr;
  CRYPT_PROVIDER_SGNR* signer = provider ? a.provSigner(provider, 0, FALSE, 0) : nullptr;
  if (signer && signer->csCertChain) check.signer = subjectOf(signer->pasCertChain[0].pCert);
  if (signer && signer->psSigner) check.digest = digestName(signer->psSigner->HashAlgorithm.pszObjId);

  switch ((unsigned long)result) {
    case 0:
    // The digest and the signature hold; only the root is unknown.
    case (unsigned long)CERT_E_UNTRUSTEDROOT:
    case (unsigned long)CERT_E_CHAINING:
      check.verdict = SignatureVerdict::intact;
      if (!signer || !signer->csCertChain) {
        check.verdict = SignatureVerdict::unreadable;
        check.detail = "WinVerifyTrust names no signer";
      } else if (caFile.empty()) {
        check.detail = "the signer's certificate chain was not followed (give --ca FILE)";
      } else if (!chainHolds(signer, caFile, check.detail)) {
        check.verdict = SignatureVerdict::untrusted;
      } else {
        check.detail = "the signer's chain leads to a certificate of " + caFile;
      }
      break;
    case (unsigned long)TRUST_E_BAD_DIGEST:
      check.verdict = SignatureVerdict::changed;
      check.detail = "the file's " + (check.digest.empty() ? std::string("Authenticode") : check.digest) +
                     " digest is not the one that was signed (WinVerifyTrust: TRUST_E_BAD_DIGEST)";
      break;
    case (unsigned long)TRUST_E_NOSIGNATURE:
    case (unsigned long)TRUST_E_SUBJECT_FORM_UNKNOWN:
    case (unsigned long)TRUST_E_PROVIDER_UNKNOWN:
      check.detail = "WinVerifyTrust finds no signature it can read (" + hex(result) + ")";
      break;
    default:
      check.verdict = SignatureVerdict::changed;
      check.detail = "WinVerifyTrust refuses the signature (" + hex(result) + ")";
      break;
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  a.winVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
  return check;
}

}  // namespace vp
