// A tool's answer as the official client hands it over: {ok, value}, the text parsed as JSON when it is JSON (a
// refusal is plain text).
export function toolAnswer(answer) {
  const text = answer.content[0].text;
  let value = text;
  try {
    value = JSON.parse(text);
  } catch {
    // A refusal is plain text.
  }
  return { ok: answer.isError !== true, value };
}
