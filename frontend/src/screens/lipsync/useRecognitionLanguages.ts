// The languages speech recognition offers, loaded while `enabled` (the AI service is ready);
// empty until they arrive or when they cannot be had.
import { useEffect, useState } from 'react';
import { GetSupportedLanguages } from '../../bridge';

export interface RecognitionLanguage {
  code: string;
  name: string;
}

export function useRecognitionLanguages(enabled: boolean): RecognitionLanguage[] {
  const [languages, setLanguages] = useState<RecognitionLanguage[]>([]);
  useEffect(() => {
    if (!enabled) return;
    let current = true;
    GetSupportedLanguages('recognition')
      .then((list) => {
        if (current) setLanguages(list.map((l) => ({ code: l.code, name: l.name })));
      })
      .catch((e) => console.warn('[LipSync] recognition languages unavailable', e));
    return () => {
      current = false;
    };
  }, [enabled]);
  return languages;
}
