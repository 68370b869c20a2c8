// The signature check on OpenSSL's libcrypto.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "packfile/signature.h"

namespace vp {

namespace {

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

void freeBio(BIO* b) { BIO_free(b); }
void freeCerts(STACK_OF(X509) * s) { sk_X509_free(s); }

std::string lastError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

std::string subjectOf(X509* cert) {
  Owned<BIO, freeBio> bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, (size_t)n) : std::string("(no subject)");
}

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
// Gives the content octets (what the PKCS#7 signature covers: the value
// without its own tag and length) and the DigestInfo.
bool readIndirectData(PKCS7* p7, std::string& content, Owned<X509_SIG, X509_SIG_free>& digestInfo, std::string& why) {
  PKCS7* inner = p7->d.sign->contents;
  static const char kSpcIndirectData[] = "1.3.6.1.4.1.311.2.1.4";
  char oid[80] = "";
  if (inner && inner->type) OBJ_obj2txt(oid, sizeof oid, inner->type, 1);
  if (std::string(oid) != kSpcIndirectData || !inner->d.other || inner->d.other->type != V_ASN1_SEQUENCE) {
    why = std::string("the signed content is not Authenticode's indirect data (it is ") + (oid[0] ? oid : "none") + ")";
    return false;
  }
  ASN1_STRING* seq = inner->d.other->value.sequence;
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  long total = ASN1_STRING_length(seq), length = 0;
  int tag = 0, cls = 0;
  const unsigned char* start = p;
  if (ASN1_get_object(&p, &length, &tag, &cls, total) & 0x80 || tag != V_ASN1_SEQUENCE) {
    why = "the indirect data is not a DER sequence";
    return false;
  }
  content.assign((const char*)p, (size_t)length);
  const unsigned char* end = p + length;
  long itemLength = 0;
  const unsigned char* item = p;
  if (ASN1_get_object(&item, &itemLength, &tag, &cls, end - p) & 0x80) {
    why = "the indirect data's first field is not DER";
    return false;
  }
  const unsigned char* digest = item + itemLength;
  digestInfo.reset(d2i_X509_SIG(nullptr, &digest, end - (item + itemLength)));
  if (!digestInfo || start + total < end) {
    why = "the indirect data holds no digest";
    return false;
  }
  return true;
}

// The file's Authenticode digest with `md`, read in pieces.
bool fileDigest(InputFile& file, const std::vector<ByteRange>& ranges, const EVP_MD* md, std::string& out) {
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr)) return false;
  std::string buffer(1 << 16, '\0');
  for (const ByteRange& r : ranges) {
    for (uint64_t at = r.from; at < r.to;) {
      size_t n = (size_t)std::min<uint64_t>(buffer.size(), r.to - at);
      if (!file.ReadAt(at, &buffer[0], n) || !EVP_DigestUpdate(ctx.get(), buffer.data(), n)) return false;
      at += n;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (!EVP_DigestFinal_ex(ctx.get(), digest, &size)) return false;
  out.assign((const char*)digest, size);
  return true;
}

// The signer's chain up to a certificate of `caFile`, as osslsigncode's
// -CAfile takes it: any purpose, but a signer that names its uses must
// name code signing.
bool chainHolds(X509* signer, STACK_OF(X509) * certs, const std::string& caFile, std::string& why) {
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), caFile.c_str()) != 1) {
    why = "the CA file " + caFile + " cannot be read as PEM certificates: " + lastError();
    return false;
  }
  Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), signer, certs)) {
    why = "the chain cannot be set up: " + lastError();
    return false;
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(ctx.get()) != 1) {
    why = std::string("the signer's chain does not lead to a certificate of ") + caFile + ": " +
          X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    return false;
  }
  if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN)) {
    why = "the signer's certificate names its uses, and code signing is not one of them";
    return false;
  }
  return true;
}

}  // namespace

SignatureCheck CheckSignature(InputFile& file, const PeImage& image, uint32_t tableOffset, uint32_t tableSize,
                              const std::string& caFile) {
  SignatureCheck check;
  // A signature is a few kilobytes; a table far larger is no signing tool's.
  if (tableSize > (64u << 20)) {
    check.detail = "the certificate table claims " + std::to_string(tableSize) + " bytes";
    return check;
  }
  std::string table(tableSize, '\0'), blob;
  if (!file.ReadAt(tableOffset, &table[0], tableSize)) {
    check.detail = "the certificate table cannot be read";
    return check;
  }
  if (!FirstSignature(table, blob, check.detail)) return check;
  const unsigned char* p = (const unsigned char*)blob.data();
  Owned<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, (long)blob.size()));
  if (!p7 || !PKCS7_type_is_signed(p7.get())) {
    check.detail = "the certificate table's entry is not a PKCS#7 signed message";
    return check;
  }
  std::string content;
  Owned<X509_SIG, X509_SIG_free> digestInfo;
  if (!readIndirectData(p7.get(), content, digestInfo, check.detail)) return check;
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* signedDigest = nullptr;
  X509_SIG_get0(digestInfo.get(), &algorithm, &signedDigest);
  const ASN1_OBJECT* algorithmOid = nullptr;
  X509_ALGOR_get0(&algorithmOid, nullptr, nullptr, algorithm);
  const EVP_MD* md = EVP_get_digestbyobj(algorithmOid);
  char name[80] = "";
  OBJ_obj2txt(name, sizeof name, algorithmOid, 0);
  check.digest = name;
  if (!md) {
    check.detail = std::string("the signature names a digest this tool does not know (") + name + ")";
    return check;
  }
  check.digest = EVP_MD_get0_name(md);
  Owned<STACK_OF(X509), freeCerts> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    check.detail = "the signature does not carry exactly one signer's certificate";
    return check;
  }
  X509* signer = sk_X509_value(signers.get(), 0);
  check.signer = subjectOf(signer);

  std::string digest;
  if (!fileDigest(file, AuthenticodeRanges(image, file.Size(), tableOffset, tableSize), md, digest)) {
    check.detail = "the file cannot be read to compute its digest";
    return check;
  }
  check.verdict = SignatureVerdict::changed;
  if (digest.size() != (size_t)ASN1_STRING_length(signedDigest) ||
      digest.compare(0, digest.size(), (const char*)ASN1_STRING_get0_data(signedDigest), digest.size()) != 0) {
    check.detail = "the file's " + check.digest + " digest is not the one that was signed";
    return check;
  }
  // The signature over the indirect data: the signer's key against the
  // signed attributes, whose message digest is that of the content.
  Owned<BIO, freeBio> data(BIO_new_mem_buf(content.data(), (int)content.size()));
  if (PKCS7_verify(p7.get(), nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
    check.detail = "the digest matches, but the PKCS#7 signature over it does not verify: " + lastError();
    return check;
  }
  check.verdict = SignatureVerdict::intact;
  if (caFile.empty()) {
    check.detail = "the signer's certificate chain was not followed (give --ca FILE)";
    return check;
  }
  if (!chainHolds(signer, p7->d.sign->cert, caFile, check.detail)) {
    check.verdict = SignatureVerdict::untrusted;
    return check;
  }
  check.detail = "the signer's chain leads to a certificate of " + caFile;
  return check;
}

}  // namespace vp
