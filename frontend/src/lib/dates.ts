// The one way the lists show a moment: the user's locale, date and time to the minute, 24-hour.
const listFormats = new Map<string, Intl.DateTimeFormat>();

export function formatListDate(iso: string | undefined, empty = '-', locale?: string): string {
  if (!iso) return empty;
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return empty;
  const key = locale ?? '';
  let format = listFormats.get(key);
  if (!format) {
    const options: Intl.DateTimeFormatOptions = {
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      hour12: false,
    };
    const wanted = locale ?? (typeof navigator !== 'undefined' ? navigator.language : undefined);
    try {
      format = new Intl.DateTimeFormat(wanted, options);
    } catch {
      // A browser under a POSIX locale reports a language ("c") that is no language tag.
      format = new Intl.DateTimeFormat(undefined, options);
    }
    listFormats.set(key, format);
  }
  return format.format(d);
}
