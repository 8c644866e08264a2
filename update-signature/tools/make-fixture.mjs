// Makes update-signature/tests/mldsa_fixture.json: ML-DSA keys, messages and signatures made by
// two independent implementations (liboqs built to WebAssembly, and noble), each case's verdict
// confirmed by both before it is written. The C++ tests read the file; they never need npm.
//
//   cd update-signature/tools && npm ci && node make-fixture.mjs ../tests/mldsa_fixture.json
//
// Messages are not stored: a case names a length and a seed, and byte i of the message is
// (seed * 97 + i * 131 + (i >> 9)) mod 256, which the tests compute the same way.
import { writeFileSync } from "node:fs";
import { createHash } from "node:crypto";
import { createMLDSA44, createMLDSA65, createMLDSA87 } from "@oqs/liboqs-js";
import { ml_dsa44, ml_dsa65, ml_dsa87 } from "@noble/post-quantum/ml-dsa.js";
import { sha512 } from "@noble/hashes/sha2.js";

const out = process.argv[2];
if (!out) {
  console.error("usage: node make-fixture.mjs OUTPUT.json");
  process.exit(2);
}

function pattern(length, seed) {
  const m = new Uint8Array(length);
  for (let i = 0; i < length; i++) m[i] = (seed * 97 + i * 131 + (i >> 9)) & 0xff;
  return m;
}

// DER SubjectPublicKeyInfo of an ML-DSA public key (OIDs 2.16.840.1.101.3.4.3.17 to .19).
function spki(pk, oidLast) {
  const oid = [0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, oidLast];
  const alg = [0x30, oid.length, ...oid];
  const bitLen = pk.length + 1;
  const bits = [0x03, 0x82, bitLen >> 8, bitLen & 0xff, 0x00];
  const innerLen = alg.length + bits.length + pk.length;
  return Uint8Array.from([0x30, 0x82, innerLen >> 8, innerLen & 0xff, ...alg, ...bits, ...pk]);
}

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const flip = (bytes, bit) => {
  const c = Uint8Array.from(bytes);
  c[bit >> 3] ^= 1 << (bit & 7);
  return c;
};

const oqs65 = await createMLDSA65();
const oqs44 = await createMLDSA44();
const oqs87 = await createMLDSA87();

const kp65 = oqs65.generateKeyPair();
const kp44 = oqs44.generateKeyPair();
const kp87 = oqs87.generateKeyPair();

const keys = {
  mldsa65: { pk: kp65.publicKey, oid: 0x12, oqs: oqs65, noble: ml_dsa65 },
  mldsa44: { pk: kp44.publicKey, oid: 0x11, oqs: oqs44, noble: ml_dsa44 },
  mldsa87: { pk: kp87.publicKey, oid: 0x13, oqs: oqs87, noble: ml_dsa87 },
};

const cases = [];

// Adds a case after both implementations agree on its verdict under the key's own scheme.
function add(name, { key = "mldsa65", form = "spki", pk, length, seed, msg, sig, valid }) {
  const k = keys[key];
  const keyBytes = pk ?? k.pk;
  const message = msg ?? pattern(length, seed);
  // Both refuse some malformed inputs by throwing: that is a failed verification too.
  let byOqs;
  try {
    byOqs = k.oqs.verify(message, sig, keyBytes);
  } catch {
    byOqs = false;
  }
  let byNoble;
  try {
    byNoble = k.noble.verify(sig, message, keyBytes);
  } catch {
    byNoble = false;
  }
  if (byOqs !== valid || byNoble !== valid) {
    throw new Error(`${name}: liboqs says ${byOqs}, noble says ${byNoble}, expected ${valid}`);
  }
  const keyText = form === "spki" ? spki(keyBytes, k.oid) : keyBytes;
  const c = { name, key: b64(keyText), length: message.length, seed: seed ?? 0, signature: b64(sig) };
  if (msg) c.hex = Buffer.from(msg).toString("hex");
  // What vesk_update_pq must answer: only ML-DSA-65 signatures that verify pass.
  c.verifies = key === "mldsa65" && valid;
  cases.push(c);
}

const sign65 = (m) => oqs65.sign(m, kp65.secretKey);

// Valid signatures over messages from empty to 1 MiB, with the SPKI and with the bare key.
for (const [length, seed] of [[0, 1], [1, 2], [33, 3], [1000, 4], [65536, 5], [1 << 20, 6]]) {
  const sig = sign65(pattern(length, seed));
  add(`valid ${length} bytes, SPKI`, { length, seed, sig, valid: true });
  add(`valid ${length} bytes, bare key`, { form: "bare", length, seed, sig, valid: true });
}

// A signature made by noble with the same secret key verifies too (a second signer).
add("valid, signed by noble", { length: 77, seed: 7, sig: ml_dsa65.sign(pattern(77, 7), kp65.secretKey), valid: true });

const m = pattern(500, 9);
const sig = sign65(m);
// Flipped bits: in the challenge, in z, in the hint indices, in the hint counts.
for (const bit of [0, 8 * 48 + 3, 8 * 2000 + 5, 8 * 3260 + 1, 8 * 3308 + 0]) {
  add(`signature bit ${bit} flipped`, { length: 500, seed: 9, sig: flip(sig, bit), valid: false });
}
for (const bit of [0, 8 * 250 + 7, 8 * 499 + 7]) {
  add(`message bit ${bit} flipped`, { msg: flip(m, bit), sig, valid: false });
}
for (const bit of [3, 8 * 32 + 1, 8 * 1951 + 6]) {
  add(`key bit ${bit} flipped`, { pk: flip(kp65.publicKey, bit), length: 500, seed: 9, sig, valid: false });
}
add("message with a byte appended", { msg: Uint8Array.from([...m, 0x00]), sig, valid: false });
add("signature cut to 3308 bytes", { length: 500, seed: 9, sig: sig.slice(0, 3308), valid: false });
add("signature grown to 3310 bytes", { length: 500, seed: 9, sig: Uint8Array.from([...sig, 0]), valid: false });

// Signed with a context string, or over a digest: neither is the pure, context-free form.
add("signed with the context \"vesk\"", {
  length: 500, seed: 9, valid: false,
  sig: ml_dsa65.sign(m, kp65.secretKey, { context: new TextEncoder().encode("vesk") }),
});
add("HashML-DSA with SHA-512 over the message", {
  length: 500, seed: 9, valid: false, sig: ml_dsa65.prehash(sha512).sign(m, kp65.secretKey),
});
add("pure signature over the message's SHA-256", {
  length: 500, seed: 9, valid: false, sig: sign65(new Uint8Array(createHash("sha256").update(m).digest())),
});

// ML-DSA-44 and -87 keys with signatures that are valid under their own scheme.
for (const key of ["mldsa44", "mldsa87"]) {
  const s = keys[key].oqs.sign(m, key === "mldsa44" ? kp44.secretKey : kp87.secretKey);
  for (const form of ["spki", "bare"]) {
    add(`${key} key (${form}) with its own valid signature`, { key, form, length: 500, seed: 9, sig: s, valid: true });
  }
}

writeFileSync(out, JSON.stringify({ made_by: "update-signature/tools/make-fixture.mjs", cases }, null, 1) + "\n");
console.log(`${cases.length} cases written to ${out}`);
for (const k of Object.values(keys)) k.oqs.destroy();
