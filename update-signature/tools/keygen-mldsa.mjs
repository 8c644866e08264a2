// Makes the ML-DSA-65 update key pair: writes the secret key (FIPS 204 encoding, 4032 bytes) to
// the given file, readable by its owner only, and prints the public key in the form the program
// carries: base64 of its id-ml-dsa-65 SubjectPublicKeyInfo (2632 characters) and a line feed.
//
//   node keygen-mldsa.mjs /private/folder/mldsa65.key > mldsa65.pub
import { writeFileSync, existsSync } from "node:fs";
import { createMLDSA65 } from "@oqs/liboqs-js";

const secretPath = process.argv[2];
if (!secretPath) {
  console.error("usage: node keygen-mldsa.mjs SECRET_KEY_FILE > PUBLIC_KEY_TEXT");
  process.exit(2);
}
if (existsSync(secretPath)) {
  console.error(`${secretPath} exists; not overwriting a key`);
  process.exit(1);
}
const sig = await createMLDSA65();
const { publicKey, secretKey } = sig.generateKeyPair();
writeFileSync(secretPath, secretKey, { mode: 0o600 });
const head = [0x30, 0x82, 0x07, 0xb2, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12,
              0x03, 0x82, 0x07, 0xa1, 0x00];
process.stdout.write(Buffer.concat([Buffer.from(head), Buffer.from(publicKey)]).toString("base64") + "\n");
sig.destroy();
