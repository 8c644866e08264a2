// Signs a file with an ML-DSA-65 secret key (pure form, empty context) and prints the signature
// as base64, the text that goes under "pqSignature" in the release description.
//
//   node sign-mldsa.mjs SECRET_KEY_FILE PACKAGE
import { readFileSync } from "node:fs";
import { createMLDSA65 } from "@oqs/liboqs-js";

const [secretPath, packagePath] = process.argv.slice(2);
if (!secretPath || !packagePath) {
  console.error("usage: node sign-mldsa.mjs SECRET_KEY_FILE PACKAGE");
  process.exit(2);
}
const sig = await createMLDSA65();
const signature = sig.sign(new Uint8Array(readFileSync(packagePath)), new Uint8Array(readFileSync(secretPath)));
process.stdout.write(Buffer.from(signature).toString("base64") + "\n");
sig.destroy();
