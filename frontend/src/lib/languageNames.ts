// Chinese names of the languages the product names by itself, for codes the services give no name.
export const LANGUAGE_NAMES: Readonly<Record<string, string>> = {
  zh: '中文',
  en: '英语',
  ja: '日语',
  ko: '韩语',
  fr: '法语',
  de: '德语',
  es: '西班牙语',
  ru: '俄语',
  pt: '葡萄牙语',
  it: '意大利语',
  th: '泰语',
  vi: '越南语',
  id: '印尼语',
  ar: '阿拉伯语',
  yue: '粤语',
};
