// Bundles the page into dist/: index.html, app.js, app.css, the brand mark and the Geist fonts.
import { build } from 'esbuild';
import { copyFileSync, cpSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.env.CORVOCAST_UI_OUT || join(here, 'dist');

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
await build({
  entryPoints: [join(here, 'src/main.jsx')],
  bundle: true,
  outfile: join(out, 'app.js'),
  format: 'esm',
  target: 'es2022',
  minify: true,
  jsx: 'automatic',
  jsxImportSource: 'preact',
  legalComments: 'none',
  logLevel: 'warning',
});
cpSync(join(here, 'public'), out, { recursive: true });

// The Latin subsets cover Swedish and English; other characters fall back to the system font.
const fonts = join(out, 'fonts');
mkdirSync(fonts, { recursive: true });
const fontsource = join(here, 'node_modules/@fontsource');
for (const weight of [400, 500, 600, 700]) {
  copyFileSync(join(fontsource, `geist-sans/files/geist-sans-latin-${weight}-normal.woff2`), join(fonts, `geist-${weight}.woff2`));
}
for (const weight of [400, 500]) {
  copyFileSync(join(fontsource, `geist-mono/files/geist-mono-latin-${weight}-normal.woff2`), join(fonts, `geist-mono-${weight}.woff2`));
}
copyFileSync(join(fontsource, 'geist-sans/LICENSE'), join(fonts, 'LICENSE-Geist.txt'));
