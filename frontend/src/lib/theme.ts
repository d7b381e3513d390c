// The theme lives in two places: the "dark" class on the root element (what the styles follow)
// and the local-storage key read by the page before its first paint.
export type Theme = 'dark' | 'light';

export const THEME_KEY = 'mvk-theme';

// Only the JSON string of light counts as light; anything else stored (or nothing) is dark.
export function themeFromStorage(stored: string | null): Theme {
  return (stored ?? JSON.stringify('dark')) === JSON.stringify('light') ? 'light' : 'dark';
}

// A configuration's theme is light only when it is exactly "light".
export function themeFromConfig(value: unknown): Theme {
  return value === 'light' ? 'light' : 'dark';
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  if (theme === 'dark') root.classList.add('dark');
  else root.classList.remove('dark');
  try {
    localStorage.setItem(THEME_KEY, JSON.stringify(theme));
  } catch {
    // storage unavailable: the class alone carries the theme for this page
  }
}
