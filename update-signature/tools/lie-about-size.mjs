// Rewrites the size field of one entry's header in a tar archive to claim more bytes than the
// archive holds (base-256, as tar writes large sizes) and makes the header's checksum good again:
// a package whose header lies, for the updater's tests.
//
//   node lie-about-size.mjs ARCHIVE.tar NAME BYTES
import { readFileSync, writeFileSync } from "node:fs";

const [archive, name, bytes] = process.argv.slice(2);
if (!archive || !name || !bytes) {
  console.error("usage: lie-about-size.mjs ARCHIVE.tar NAME BYTES");
  process.exit(2);
}
const tar = readFileSync(archive);
let claimed = BigInt(bytes);
for (let at = 0; at + 512 <= tar.length; at += 512) {
  const header = tar.subarray(at, at + 512);
  const end = header.indexOf(0);
  if (header.subarray(0, end).toString() !== name) continue;
  header[124] = 0x80;
  for (let i = 0; i < 11; i++) {
    header[135 - i] = Number(claimed & 0xffn);
    claimed >>= 8n;
  }
  header.fill(0x20, 148, 156);
  let sum = 0;
  for (const b of header) sum += b;
  header.write(sum.toString(8).padStart(6, "0") + "\0 ", 148, "latin1");
  writeFileSync(archive, tar);
  process.exit(0);
}
console.error(`no entry named ${name}`);
process.exit(1);
