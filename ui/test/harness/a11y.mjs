// axe-core in the page under test: the accessibility faults a checker finds on what is shown now, under the light
// and the dark colour scheme alike. Only serious and critical ones count; the source is evaluated through the test
// driver, so the page's content policy still holds.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

// Faults the product keeps on purpose: the recovery rows' open buttons show "Open · 30:34" but are announced with
// the take's date and length, the name the screen's description gives them.
const KEPT = [{ rule: 'label-content-name-mismatch', within: '.recovery-row' }];

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

export const SCHEMES = ['light', 'dark'];

async function faultsNow(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async (kept) => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    const keptHere = (id, target) => kept.some((k) => k.rule === id && document.querySelector(target)?.closest(k.within));
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.filter((n) => !keptHere(v.id, n.target.join(' '))).map((n) => ({ target: n.target.join(' '), summary: n.failureSummary })),
    }));
  }, KEPT);
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target} — ${String(n.summary).replace(/\s+/g, ' ')}`));
}

// What is shown now, checked once per colour scheme; answers one line per violation node:
// "scheme: rule (impact): target — summary". The page is left in the light scheme.
export async function a11yFaults(page) {
  const lines = [];
  for (const scheme of SCHEMES) {
    await page.emulateMedia({ colorScheme: scheme });
    // The new scheme's colours are computed before axe reads them.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    for (const line of await faultsNow(page)) lines.push(`${scheme}: ${line}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  return lines;
}
