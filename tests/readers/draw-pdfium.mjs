// Draws the first page of each FILE with PDFium (WebAssembly) at DPI into
// OUT, a binary PPM.   node draw-pdfium.mjs FILE DPI OUT [FILE DPI OUT]...
import fs from 'fs';
import { PDFiumLibrary } from '@hyzyla/pdfium';
import { writePpm } from './ppm.mjs';

const args = process.argv.slice(2);
if (args.length === 0 || args.length % 3 !== 0) {
  console.error('usage: draw-pdfium.mjs FILE DPI OUT [FILE DPI OUT]...');
  process.exit(2);
}
const library = await PDFiumLibrary.init();
for (let i = 0; i < args.length; i += 3) {
  const [file, dpi, out] = args.slice(i, i + 3);
  const doc = await library.loadDocument(fs.readFileSync(file));
  const page = doc.getPage(0);
  const { width, height, data } = draw(page.module, page.pageIdx, Number(dpi) / 72);
  writePpm(out, data, width, height);
  doc.destroy();
}
library.destroy();

// The package's own render() floors the page's size in points before it
// scales, so a page is drawn a pixel short and shrunk; this draws it at the
// size the page has at that scale, rounded, on white, as RGBA.
function draw(module, pageIndex, scale) {
  const width = Math.round(module._FPDF_GetPageWidth(pageIndex) * scale);
  const height = Math.round(module._FPDF_GetPageHeight(pageIndex) * scale);
  const size = width * height * 4;
  const memory = module.wasmExports.malloc(size);
  if (memory === 0) throw new Error('no memory for the bitmap');
  const bitmap = module._FPDFBitmap_CreateEx(width, height, 4, memory, width * 4);
  try {
    module._FPDFBitmap_FillRect(bitmap, 0, 0, width, height, 0xffffffff);
    const ANNOT = 0x01, REVERSE_BYTE_ORDER = 0x10;
    module._FPDF_RenderPageBitmap(bitmap, pageIndex, 0, 0, width, height, 0, ANNOT | REVERSE_BYTE_ORDER);
    return { width, height, data: module.HEAPU8.slice(memory, memory + size) };
  } finally {
    module._FPDFBitmap_Destroy(bitmap);
    module._FPDF_ClosePage(pageIndex);
    module.wasmExports.free(memory);
  }
}
