// Addresses of local media files on the loopback media server. The page cannot open files by path;
// every file it shows or plays is fetched from the address the application issues for it.
import { useCallback, useEffect, useState } from 'react';
import { GetMediaURL, GetMediaURLs } from '../bridge/mediaMethods';

// The application answers at most this many paths per call.
export const MEDIA_URL_BATCH = 500;

export type MediaRevision = string | number | null | undefined;

// A file rewritten in place under a new revision gets a new address, so it is fetched again.
export function withRevision(url: string, revision?: MediaRevision): string {
  if (!url || revision === undefined || revision === null || revision === '') return url;
  return `${url}&revision=${encodeURIComponent(String(revision))}`;
}

// The address of one file; the empty text for an empty path. Rejects with the application's text.
export async function getMediaURL(path: string, revision?: MediaRevision): Promise<string> {
  if (!path) return '';
  return withRevision(await GetMediaURL(path), revision);
}

// Addresses of many files, without empty or repeated paths, asked in batches. Paths the
// application could not authorise are absent from the map.
export async function getMediaURLs(paths: readonly string[]): Promise<Record<string, string>> {
  const unique = [...new Set(paths.filter((p) => typeof p === 'string' && p !== ''))];
  const merged: Record<string, string> = {};
  for (let i = 0; i < unique.length; i += MEDIA_URL_BATCH) {
    const answer = await GetMediaURLs(unique.slice(i, i + MEDIA_URL_BATCH));
    Object.assign(merged, answer ?? {});
  }
  return merged;
}

// The paths as a stable key: the same set of files in any order asks only once.
export function mediaPathsKey(paths: readonly string[]): string {
  return JSON.stringify([...new Set(paths.filter((p) => typeof p === 'string' && p !== ''))].sort());
}

// For views: resolves the addresses of a set of files, again whenever the set or the revision
// changes, and answers the empty text for a path without an address.
export function useMediaURLs(paths: readonly string[], revision?: MediaRevision): (path: string) => string {
  const key = mediaPathsKey(paths);
  const [urls, setUrls] = useState<Record<string, string>>({});
  useEffect(() => {
    let current = true;
    getMediaURLs(JSON.parse(key) as string[])
      .then((answer) => {
        if (current) setUrls(answer);
      })
      .catch((e) => {
        console.warn('[media] addresses unavailable:', e);
        if (current) setUrls({});
      });
    return () => {
      current = false;
    };
  }, [key, revision]);
  return useCallback((path: string) => withRevision(urls[path] ?? '', revision), [urls, revision]);
}
