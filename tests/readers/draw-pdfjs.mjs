// Draws the first page of each FILE with pdf.js at DPI into OUT, a binary
// PPM.   node draw-pdfjs.mjs FILE DPI OUT [FILE DPI OUT]...
// One process draws them all: node's start-up costs more than a small page.
// The JPEG 2000 and JBIG2 decoders are WebAssembly, found through wasmUrl;
// without it the picture is left out without a word.
import fs from 'fs';
import { createCanvas } from '@napi-rs/canvas';
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs';
import { writePpm } from './ppm.mjs';

const wasmUrl = new URL('./node_modules/pdfjs-dist/wasm/', import.meta.url).pathname;
const args = process.argv.slice(2);
if (args.length === 0 || args.length % 3 !== 0) {
  console.error('usage: draw-pdfjs.mjs FILE DPI OUT [FILE DPI OUT]...');
  process.exit(2);
}
for (let i = 0; i < args.length; i += 3) {
  const [file, dpi, out] = args.slice(i, i + 3);
  const doc = await pdfjs.getDocument({
    data: new Uint8Array(fs.readFileSync(file)), wasmUrl, verbosity: 0, isEvalSupported: false,
  }).promise;
  const page = await doc.getPage(1);
  const viewport = page.getViewport({ scale: Number(dpi) / 72 });
  const canvas = createCanvas(Math.round(viewport.width), Math.round(viewport.height));
  const context = canvas.getContext('2d');
  await page.render({ canvasContext: context, canvas, viewport }).promise;
  const { data, width, height } = context.getImageData(0, 0, canvas.width, canvas.height);
  writePpm(out, data, width, height);
  await doc.destroy();
}
