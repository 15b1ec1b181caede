// Every text the user sees, apart from the native ones the toasts carry.
export const TEXTS = {
  back: 'Назад',
  heading: 'Korvanta',
  subtitle: 'Вставьте ссылку подписки для подключения к VPN',
  pasteTooltip: 'Вставить из буфера',
  linkPlaceholder: 'https://example.com/sub/token',
  linkSchemeError: 'URL должен начинаться с https://',
  submitIdle: 'Подключить',
  submitSaving: 'Подключение...',
  settings: 'Настройки',
  badgeFull: 'Полная защита (TUN)',
  badgePartial: 'Частичная защита',
  statusDisconnected: 'Не подключено',
  statusConnecting: 'Подключение...',
  statusChecking: 'Проверка туннеля...',
  statusConnected: 'Подключено',
  statusError: 'Ошибка подключения',
  connectLabel: 'Connect VPN',
  disconnectLabel: 'Disconnect VPN',
} as const;

/** The emergency toast's texts, by event: `on` when the mode starts, `off` when it ends. */
export const EMERGENCY_TEXTS = {
  'emergency-cdn-mode': {
    on: 'Обнаружена блокировка — переключение на CDN-транспорт',
    off: 'CDN-режим отключён — возврат к обычному подключению',
  },
  'emergency-whitelist-mode': {
    on: 'Обнаружен белый список — переключение на защищённый транспорт',
    off: 'Режим белого списка снят — возврат к обычному подключению',
  },
} as const;
