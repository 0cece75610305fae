// The episode's texts: the service's HTML turned into plain text for the fields (only ever put into form fields and
// text nodes, never into markup), and the trim a transcript was made for.
import { effectiveTrim } from './levels.js';

const HAS_TAG = /<[A-Za-z][\s\S]*>/;

// Service HTML to plain text: line breaks and paragraphs kept as blank lines, list items as bullets, other tags
// dropped, the few entities the service uses decoded once ("&amp;" last, so "&amp;lt;" stays "&lt;").
export function serviceText(html) {
  const text = String(html ?? '');
  if (!HAS_TAG.test(text)) return text.trim();
  return text
    .replace(/<br\s*\/?\s*>/gi, '\n')
    .replace(/<li(\s[^>]*)?>/gi, '• ')
    .replace(/<\/li\s*>/gi, '\n')
    .replace(/<\/(p|ul|ol|h[1-6]|div)\s*>/gi, '\n\n')
    .replace(/<\/?[A-Za-z][^>]*>/g, '')
    .replace(/&nbsp;/g, ' ')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&')
    .replace(/[ \t]+\n/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

// The trim's signature as the transcript remembers it: both ends to two decimals; empty for the whole take.
export function trimSignature(trim) {
  return trim ? `${trim.start.toFixed(2)}-${trim.end.toFixed(2)}` : '';
}

// The transcript when it was made for the trim now in effect, else null.
export function validTranscript(s) {
  const has = s.transcript !== null && s.transcript !== undefined;
  return has && s.transcriptSig === trimSignature(effectiveTrim(s)) ? s.transcript : null;
}

export const staleTranscript = (s) => s.transcript !== null && s.transcript !== undefined && validTranscript(s) === null;
