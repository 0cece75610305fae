// A select over records of the service (workspaces, shows): ids as values, names shown as text.
export function Choice({ items, id = (x) => x.id, text, value, disabled = false, onChange }) {
  return (
    <select value={value === null || value === undefined ? '' : String(value)} disabled={disabled} onChange={(e) => onChange(e.currentTarget.value)}>
      {items.map((x) => (
        <option key={String(id(x))} value={String(id(x))}>
          {text(x)}
        </option>
      ))}
    </select>
  );
}
