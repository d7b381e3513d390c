// The cloud-drive shares of the runtime and model packages with their install script. They are
// settings of the build (VITE_TARVIO_BAIDU_SHARE_URL, VITE_TARVIO_QUARK_SHARE_URL); each carries its
// four-character access code in the query.
const env = import.meta.env as Record<string, string | undefined>;

export const BAIDU_SHARE_URL = env.VITE_TARVIO_BAIDU_SHARE_URL || 'https://pan.baidu.com/s/1TarvioAIRuntime?pwd=tarv';
export const QUARK_SHARE_URL = env.VITE_TARVIO_QUARK_SHARE_URL || 'https://pan.quark.cn/s/tarvioairuntime?pwd=tarv';
