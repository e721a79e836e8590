// The drawings as binary PPM, which the tests read without a PNG decoder.
import fs from 'fs';

// Four bytes a pixel (red, green, blue, then alpha, left out: the pages are
// drawn on white) to a P6 file.
export function writePpm(path, rgba, width, height) {
  const head = Buffer.from(`P6\n${width} ${height}\n255\n`);
  const body = Buffer.alloc(width * height * 3);
  for (let p = 0, q = 0; q < body.length; p += 4, q += 3) {
    body[q] = rgba[p];
    body[q + 1] = rgba[p + 1];
    body[q + 2] = rgba[p + 2];
  }
  fs.writeFileSync(path, Buffer.concat([head, body]));
}
