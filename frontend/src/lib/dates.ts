// The one way the lists show a moment: the user's locale, date and time to the minute, 24-hour.
const listFormats = new Map<string, Intl.DateTimeFormat>();

export function formatListDate(iso: string | undefined, empty = '-', locale?: string): string {
  if (!iso) return empty;
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return empty;
  const key = locale ?? '';
  let format = listFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale ?? (typeof navigator !== 'undefined' ? navigator.language : undefined), {
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      hour12: false,
    });
    listFormats.set(key, format);
  }
  return format.format(d);
}
