// A call whose outcome changes nothing on the page: its failure is logged to the console with what was asked and
// never thrown. Answers a promise that settles when the call has ended either way, for the few callers that must
// not go on before it has (discarding files before leaving a take).
export function fireAndForget(promise, what) {
  return Promise.resolve(promise).then(
    () => undefined,
    (error) => {
      const reason = typeof error === 'string' ? error : error && error.message ? error.message : String(error);
      console.warn(`[page] ${what} failed: ${reason}`);
    },
  );
}
